// How long an audio file plays, read cheaply from its headers: MP3 from its first MPEG
// frame (the Xing/Info or VBRI frame count, else the bit rate), WAV, FLAC, MP4/M4A and
// Ogg (Vorbis, Opus) from their own headers. Every read is a small bounded window of
// the file; nothing is decoded. Stateless.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quarlo {

// Random-access reads of a file (or of bytes in memory, for tests).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Up to `count` bytes at `offset`: fewer near the end, "" past it or on an error.
  virtual std::string ReadAt(std::uint64_t offset, std::size_t count) = 0;
};

// nullptr when the file cannot be opened.
std::unique_ptr<ByteSource> FileSource(const std::string& path);
std::unique_ptr<ByteSource> MemorySource(std::string bytes);

// Seconds of audio; 0 when the headers do not tell. For MP3, `audioStart` is where the
// MPEG data begins (after an ID3v2 tag) and `hasId3v1` says the last 128 bytes are a tag.
double Mp3Seconds(ByteSource& source, std::uint64_t audioStart, bool hasId3v1);
// By the lower-case extension with its dot (".wav", ".flac", ".m4a", ".ogg", ...).
double ContainerSeconds(ByteSource& source, std::string_view lowerExt);

}  // namespace quarlo
