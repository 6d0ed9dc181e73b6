// The backup envelope on a 50 MB archive: sealing and opening, beside OpenSSL's bulk
// SHA-256 measured in the same run, from which bench_backup.sh derives the keystream's
// limit (two compressions per 32-byte block, one core) and the ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "suite/backup/backup.h"

namespace {

constexpr std::size_t kArchiveBytes = 50u * 1000 * 1000;
constexpr const char* kPassword = "open sesame";

const std::string& Archive() {
  static const std::string archive = [] {
    std::string text;
    text.reserve(kArchiveBytes);
    const std::string row = R"({"name":"quarlo_podcasts.sqlite3","dataBase64":"U1FMaXRlIGZvcm1hdCAz"},)";
    while (text.size() + row.size() <= kArchiveBytes) text += row;
    text.resize(kArchiveBytes, ' ');
    return text;
  }();
  return archive;
}

void EnvelopeSeal(benchmark::State& state) {
  const std::string& archive = Archive();
  for (auto _ : state) {
    std::string envelope = quarlo::backup::SealBackupEnvelope(archive, kPassword);
    benchmark::DoNotOptimize(envelope.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size()));
}

void EnvelopeOpen(benchmark::State& state) {
  const std::string envelope = quarlo::backup::SealBackupEnvelope(Archive(), kPassword);
  for (auto _ : state) {
    std::string plaintext;
    std::string error;
    if (!quarlo::backup::OpenBackupEnvelope(envelope, kPassword, plaintext, error)) {
      state.SkipWithError("the envelope did not open");
      break;
    }
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Archive().size()));
}

// OpenSSL's SHA-256 over the same amount of data in one stream: its compression rate.
void OpenSslSha256Bulk(benchmark::State& state) {
  const std::string& data = Archive();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &length);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(OpenSslSha256Bulk)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(EnvelopeSeal)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(EnvelopeOpen)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
