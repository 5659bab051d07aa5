// EnvelopeLogger: the per-epoch log of every envelope the node accepted or
// sent, with the Merkle leaves the epoch's behaviour batch is rooted in.
//
// Records are buffered in memory and written at the epoch boundary (and at
// shutdown) to "pellum-epoch-NNNNNN.cbor" in the log directory: a plain
// sequence of records, each the CBOR length as 4 bytes little-endian, then
// the envelope's CBOR form. The leaf of a record is hash_merkle_leaf of its
// CBOR bytes.
//
//   EnvelopeLogger log(dir, epoch);
//   auto leaf = log.log(envelope);
//   auto leaves = log.advance_epoch(epoch + 1);   // writes the file
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "protocol/envelope.hpp"
#include "protocol/hash.hpp"

namespace node {

class EnvelopeLogger {
 public:
  using Leaf = protocol::hash::Digest;

  // Touches nothing on disk.
  EnvelopeLogger(std::filesystem::path log_dir, uint64_t epoch);

  // Encodes the envelope and buffers it; returns its leaf, or the encoder's
  // error (nothing is recorded then).
  base::Result<Leaf> log(const protocol::Envelope& envelope);
  // Buffers one already-encoded envelope.
  Leaf log_encoded(base::ByteView cbor);

  // Appends the buffered records to the current epoch's file (creating the
  // directory and the file when missing) and empties the buffer. Nothing is
  // written for an empty buffer. A write that fails part-way cuts the file
  // back to its length before the write, so the file stays a clean sequence
  // of records and the buffer is kept whole for the next attempt.
  base::Status flush();

  // Flushes, then hands out the ending epoch's leaves and moves to `epoch`.
  // On failure nothing changes.
  base::Result<std::vector<Leaf>> advance_epoch(uint64_t epoch);

  static std::string file_name(uint64_t epoch);
  std::filesystem::path file_path() const { return log_dir_ / file_name(epoch_); }

  uint64_t epoch() const { return epoch_; }
  const std::vector<Leaf>& leaves() const { return leaves_; }
  // The records not yet written, as one byte sequence (a copy).
  base::Bytes buffer() const;
  bool has_buffered() const { return !chunks_.empty(); }

 private:
  std::filesystem::path log_dir_;
  // Leaves of every record logged in the current epoch, written or not.
  std::vector<Leaf> leaves_;
  // Records not yet written, in chunks of about kChunkSize bytes: a day of
  // records grows by appending chunks, never by moving what is held.
  static constexpr size_t kChunkSize = size_t{1} << 20;
  std::vector<base::Bytes> chunks_;
  uint64_t epoch_;
};

}  // namespace node
