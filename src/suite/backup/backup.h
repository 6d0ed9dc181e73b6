// The backups service's own pieces, shared by its source files and tests: the sealed
// envelope a backup file is (envelope.cpp), database snapshots, pruning and the file
// writer of a run (archive.cpp), the table-copy restore (restore.cpp), the vault proof
// (vault.cpp) and the record of work in progress that the status reply shows
// (activity.cpp). Everything here is a pure function except the activity record,
// which has a lock of its own (`lock_`, guarding the list of running operations).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quarlo::backup {

// ---- route replies -------------------------------------------------------------

// What every backup route answers when its work fails unexpectedly (memory running
// out, a failed system call): a fixed text, never the error's own, which can name
// paths or the engine's workings. Each route body is a function-try-block whose
// handler calls AnswerUnexpectedFailure.
inline constexpr std::string_view kUnexpectedFailureReply =
    R"({"ok":false,"error":"The backup could not be completed on this PC."})";
template <typename Reply>
void AnswerUnexpectedFailure(Reply& reply) {
  reply = Reply{};
  reply.handled = true;
  reply.status = 500;
  reply.body = kUnexpectedFailureReply;
}

// ---- envelope (envelope.cpp) ---------------------------------------------------

// The envelope's kind and version; its last character is also the first separator.
inline constexpr std::string_view kEnvelopeMagic = "QRLBKP1|";
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr int kKeyRounds = 4096;

inline constexpr std::string_view kNotABackupMessage = "This file is not a valid Quarlo backup copy.";
inline constexpr std::string_view kIncompleteMessage = "This backup file appears incomplete.";
inline constexpr std::string_view kDamagedMessage = "This backup file appears damaged or incomplete.";
inline constexpr std::string_view kWrongPasswordMessage =
    "Incorrect backup password or damaged backup file.";

// Fresh bytes for salts and nonces, from the operating system's CSPRNG.
std::string FillRandomBytes(std::size_t count);
std::string BytesToHex(std::string_view bytes);
// Fails on empty text, an odd length or a character that is not a hex digit.
bool HexToBytes(std::string_view text, std::string& out);
// True only when both, trimmed and lower-cased, are 64 characters and equal; the
// time taken does not depend on where they differ.
bool HexEqualConstantTime(std::string_view a, std::string_view b);
std::string Base64Encode(std::string_view bytes);
// Trimmed first; characters outside the alphabet are skipped and an incomplete last
// group keeps what it holds. Fails when alphabet characters follow padding.
bool Base64Decode(std::string_view text, std::string& out);

struct BackupKeys {
  std::string encryptionKey;  // 32 bytes
  std::string macKey;         // 32 bytes
};
BackupKeys DeriveBackupKeys(std::string_view passphrase, std::string_view salt);
// output = input XOR the keystream of (key, nonce), `size` bytes (output may be the
// input); the same call encrypts and decrypts. Large data is worked on by several
// threads; the result is the same.
void ApplyKeystream(std::string_view key, std::string_view nonce, const char* input,
                    char* output, std::size_t size);
// HMAC-SHA256 over magic, salt, nonce and ciphertext as 64 lowercase hex digits.
std::string ComputeEnvelopeMac(std::string_view macKey, std::string_view salt,
                               std::string_view nonce, std::string_view ciphertext);
std::string SealBackupEnvelope(std::string_view plaintext, std::string_view passphrase);
// Sealing with a given salt and nonce (16 bytes each): known-answer checks.
std::string SealBackupEnvelopeWith(std::string_view plaintext, std::string_view passphrase,
                                   std::string_view salt, std::string_view nonce);
// On failure `error` holds one of the four messages above and `plaintext` is empty;
// nothing is decrypted before the MAC has been verified.
bool OpenBackupEnvelope(std::string_view envelope, std::string_view passphrase,
                        std::string& plaintext, std::string& error);

// ---- runs (archive.cpp) --------------------------------------------------------

inline constexpr std::string_view kArchiveMagic = "QUARLO_BACKUP_ARCHIVE_V1";
inline constexpr std::string_view kBackupExtension = ".qrlbkp";

// A scratch file name: the prefix, 16 random hex digits (so no two calls share one)
// and ".sqlite3".
std::string ScratchName(std::string_view prefix);
// Removes a database file with its companion files (-wal, -shm, -journal).
void RemoveDatabaseFiles(const std::string& path);
// 3600 "hourly", 21600 "6hours", 604800 "weekly", else 86400 (trimmed, lower-cased).
std::int64_t IntervalSeconds(std::string_view interval);
// Characters, not bytes, of a UTF-8 text.
std::size_t CharCount(std::string_view text);
// A consistent copy of a database another connection keeps open: SQLite's online
// backup into a scratch file in `scratchFolder`, else into memory. The raw file is
// never read, since a live file can be caught halfway through a checkpoint.
bool SnapshotSqliteFile(const std::string& dbPath, const std::string& scratchFolder,
                        std::string& bytes);
// Keeps the `keepCount` newest "<slug>_*.qrlbkp" files of the folder (by name).
void PruneBackups(const std::string& folder, std::string_view slug, std::int64_t keepCount);
// The folder made (with parents) and the bytes written crash-safely; on failure
// `error` says why in the system's words.
bool WriteBackupFile(const std::string& path, std::string_view bytes, std::string& error);

// ---- restore (restore.cpp) -----------------------------------------------------

// The largest backup file a restore reads from a path. A backup file is about 16/9 of
// the records it packs, and a restore holds the file, its plaintext and the decoded
// files at once: 256 MiB is far more than the database and suite files of any library,
// while a path to a device or a huge file can no longer take the engine's memory.
inline constexpr std::uint64_t kMaxBackupFileBytes = 256ull * 1024 * 1024;

// The checks a database copy must pass before anything is written: its size, its
// header, and that SQLite opens it and finds it whole. Done in memory; a copy taken
// from a database in WAL mode is marked as a plain database file on the way, since
// the copy is whole by itself and opens without a log.
bool CheckSqliteCopy(std::string& bytes, std::string& error);
// Refills the database at `dbPath` from the copy, table by table, in one transaction
// over a connection of its own, while other connections keep the database open.
// Without a database file the copy is put in its place. The live file is never
// overwritten: a failed copy leaves the database as it was and says why.
bool RestoreSqliteFile(const std::string& dbPath, const std::string& copyPath,
                       std::string& error);

// ---- vault (vault.cpp) -----------------------------------------------------------

// The proof the vault knows an account by: SHA-256 hex of a fixed label, the slug,
// the account key and the passphrase (both trimmed, the key lower-cased).
std::string CloudVaultProof(std::string_view slug, std::string_view accountKey,
                            std::string_view passphrase);

// ---- work in progress (activity.cpp) -----------------------------------------

// The backups and restores running now, with their phase and bytes, for the status
// reply. One restore runs at a time (`RestoreLock`).
class Activity {
 public:
  // Registers one operation for its lifetime.
  class Scope {
   public:
    Scope(Activity& activity, std::string_view operation);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // A new phase with the bytes it will work through.
    void Phase(std::string_view phase, std::uint64_t bytesTotal = 0);
    void Progress(std::uint64_t bytesDone);

   private:
    Activity& activity_;
    int id_;
  };

  // An array of {operation, phase, bytesDone, bytesTotal, startedAt}, oldest first.
  Json View() const;
  std::mutex& RestoreLock() { return restoreLock_; }

 private:
  struct Entry {
    std::string operation;
    std::string phase;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::string startedAt;
  };
  mutable std::mutex lock_;
  std::map<int, Entry> running_;
  int nextId_ = 1;
  std::mutex restoreLock_;
};

}  // namespace quarlo::backup
