#pragma once

#include "base/Time.h"
#include "protocol/BatchSigner.h"

// What a source would send, made by hand.
namespace kelo {

// The key of the seed 00 01 ... 1f.
const BatchSign::SignKey& test_key();

std::vector<Bytes> sign(const std::vector<Bytes>& payloads, uint32_t epoch, uint32_t first_number,
                        const BatchSign::SignKey& key = test_key());

// A payload that starts with a record, of which `missing` bytes are still to follow.
Bytes record_payload(Microseconds time, std::string_view body, size_t missing = 0,
                     double rate = 60);

// A payload that goes on with the previous one's record.
Bytes continuation_payload(std::string_view bytes, double rate = 60);

}  // namespace kelo
