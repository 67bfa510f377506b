// How jobs and their results cross the pipes between the batch and its workers.
//
// A message is a run of fields: numbers as 8 bytes, little-endian; texts as their length (a
// number) and their bytes. A run-time error crosses as its number and detail and is the same
// error on the other side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/job.h"

namespace imgbatch {

std::string EncodeJob(const Job& job);
Job DecodeJob(const std::string& bytes);
std::string EncodeResult(const JobResult& result);
JobResult DecodeResult(const std::string& bytes);

// A request: the job, what the parent found when it looked up and opened the job's files, and
// the memory granted to the job in advance (a job that needs no more goes on without asking).
// The open files themselves go beside the message (SCM_RIGHTS), the input's first: `fds` of
// the receiving side are put into `files` in that order (and closed if the message does not
// expect them).
std::string EncodeRequest(const Job& job, const JobFiles& files, std::uint64_t grant);
void DecodeRequest(const std::string& bytes, const std::vector<int>& fds, Job& job, JobFiles& files,
                   std::uint64_t& grant);

// A message that is no request: the descriptors beside it are files that commits replaced, which
// the worker closes and nothing more. The last close of a replaced file frees its blocks, and that
// is then the worker's time, in parallel with the others, not the committing process's.
std::string EncodeRelease();
bool IsRelease(const std::string& bytes);

// What a worker sends back: the memory a job needs (when it is more than the grant, the worker
// then waits for the word to go on), or the job's result.
enum class ReplyKind : std::uint8_t { kNeed = 1, kResult = 2 };
struct WorkerReply {
  ReplyKind kind = ReplyKind::kResult;
  std::uint64_t need = 0;
  JobResult result;
};
std::string EncodeNeed(std::uint64_t need);
std::string EncodeResultReply(const JobResult& result);
WorkerReply DecodeReply(const std::string& bytes);

// The longest message either side accepts: far more than any job or result needs, and a bound
// on what a confused peer can make the other side allocate.
inline constexpr std::size_t kLongestWireMessage = std::size_t{1} << 30;

}  // namespace imgbatch
