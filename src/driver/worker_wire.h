// How jobs and their results cross the pipes between the batch and its workers.
//
// A message is a run of fields: numbers as 8 bytes, little-endian; texts as their length (a
// number) and their bytes. A run-time error crosses as its number and detail and is the same
// error on the other side.
#pragma once

#include <string>

#include "driver/job.h"

namespace imgbatch {

std::string EncodeJob(const Job& job);
Job DecodeJob(const std::string& bytes);
std::string EncodeResult(const JobResult& result);
JobResult DecodeResult(const std::string& bytes);

// The longest message either side accepts: far more than any job or result needs, and a bound
// on what a confused peer can make the other side allocate.
inline constexpr std::size_t kLongestWireMessage = std::size_t{1} << 30;

}  // namespace imgbatch
