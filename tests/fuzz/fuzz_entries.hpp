#pragma once
// The bodies of the fuzz targets. Each takes one input of arbitrary bytes and
// drives a decoder of what the server sends; a fault is a sanitizer report or
// a failed fuzz_check, never an error result (refusing malformed bytes is the
// decoders' job). The libFuzzer binaries (tests/fuzz/*_fuzzer.cpp) and the
// regression replay in the C++ tests call the same functions, so a crashing
// input kept under tests/fuzz/regressions/ stays a test case.

#include "wire/protocol/backend_message.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zun::fuzz {

// Input: one byte choosing how many bytes arrive per read (0: all at once),
// then the server-to-client byte stream. MessageCodec::decode cuts it into
// batches as the connection's reader does, and every message of every batch
// is decoded and walked.
void message_codec_entry(const std::uint8_t* data, std::size_t size);

// Input: a message type byte, then the message body (what follows the length
// word). backend::parse_message decodes it and every lazy reader of the
// result is walked: DataRow fields, RowDescription fields, parameter OIDs,
// SASL mechanisms, ErrorResponse and NoticeResponse fields, SCRAM's
// server-first message.
void backend_message_entry(const std::uint8_t* data, std::size_t size);

// Input: a 4-byte big-endian type OID (one that is not built in stands for
// the built-in type at its remainder modulo the catalogue's size), then one
// binary value of that type for decode_binary_value.
void binary_value_entry(const std::uint8_t* data, std::size_t size);

// Walks every part of a decoded message that is read lazily, checking what
// the readers promise about the ranges and counts they yield.
void walk_message(const wire::backend::Message& message);

// Aborts with `what` unless `ok`: a broken promise of a decoder is a fault
// the fuzzer must report even when no sanitizer notices it.
void fuzz_check(bool ok, std::string_view what);

}  // namespace zun::fuzz
