// Jobs and results cross between processes unchanged.
#include <gtest/gtest.h>

#include "driver/worker_wire.h"

namespace imgbatch {
namespace {

TEST(WorkerWireTest, JobRoundTripsEveryField) {
  Job job = PrepareJob("in \xC3\xA9.png,png,dir/o.tgf,tga, 12.5 ", 42);
  job.notes.push_back({Severity::kWarning, std::string("with\0nul", 8)});
  const Job back = DecodeJob(EncodeJob(job));
  EXPECT_EQ(back.line, 42);
  EXPECT_EQ(back.fields.inputFileName, job.fields.inputFileName);
  EXPECT_EQ(back.fields.outputFileName, "dir/o.tgf");
  EXPECT_EQ(back.fields.outputFileNameFormat, "tga");
  EXPECT_EQ(back.inputCode, FormatCode::kPng);
  EXPECT_EQ(back.outputCode, FormatCode::kBmp);
  EXPECT_EQ(back.transparency.value(), 12);
  EXPECT_EQ(back.temporaryPath, job.temporaryPath);
  ASSERT_EQ(back.notes.size(), job.notes.size());
  EXPECT_EQ(back.notes.back().text, std::string("with\0nul", 8));
  EXPECT_EQ(back.notes.back().severity, Severity::kWarning);
}

TEST(WorkerWireTest, NegativeCodesAndValuesSurvive) {
  Job job = PrepareJob("a,UNKNOWN,b,unknown,-2147483648", 1);
  const Job back = DecodeJob(EncodeJob(job));
  EXPECT_EQ(back.inputCode, FormatCode::kUnknown);
  EXPECT_EQ(back.transparency.value(), -2147483647 - 1);
}

TEST(WorkerWireTest, ResultRoundTrips) {
  JobResult result;
  result.outcome = Outcome::kRuntimeError;
  result.error = RuntimeError(ErrorNumber::kSubscriptOutOfRange, "index 12");
  result.messages = {{Severity::kDetail, "TIFFReadDirectory: unknown tag"},
                     {Severity::kError, "no picture"}};
  const JobResult back = DecodeResult(EncodeResult(result));
  EXPECT_EQ(back.outcome, Outcome::kRuntimeError);
  ASSERT_TRUE(back.error);
  EXPECT_EQ(back.error->number(), ErrorNumber::kSubscriptOutOfRange);
  EXPECT_EQ(back.error->detail(), "index 12");
  EXPECT_STREQ(back.error->what(), "run-time error 9: Subscript out of range: index 12");
  ASSERT_EQ(back.messages.size(), 2u);
  EXPECT_EQ(back.messages[0].severity, Severity::kDetail);
  EXPECT_EQ(back.messages[1].text, "no picture");
}

TEST(WorkerWireTest, ResultWithoutErrorHasNone) {
  JobResult result;
  result.outcome = Outcome::kWritten;
  EXPECT_FALSE(DecodeResult(EncodeResult(result)).error);
}

TEST(WorkerWireTest, TruncatedMessageIsRefused) {
  const std::string bytes = EncodeResult(JobResult{});
  EXPECT_THROW(DecodeResult(bytes.substr(0, bytes.size() - 3)), std::runtime_error);
}

TEST(WorkerWireTest, RequestCarriesWhatTheFilesLookupFound) {
  const Job job = PrepareJob("in.png,PNG,out.tgf,TGF,-1", 3);
  JobFiles files;
  files.inputFound = true;
  files.inputError = 13;  // EACCES: not opened, so no descriptor goes along
  files.outputError = 2;
  files.folderError = 30;
  Job back;
  JobFiles received;
  std::uint64_t grant = 0;
  DecodeRequest(EncodeRequest(job, files, 987654321), {}, back, received, grant);
  EXPECT_EQ(grant, 987654321u);
  EXPECT_EQ(back.fields.outputFileName, "out.tgf");
  EXPECT_TRUE(received.inputFound);
  EXPECT_EQ(received.inputError, 13);
  EXPECT_FALSE(received.input);
  EXPECT_EQ(received.outputError, 2);
  EXPECT_FALSE(received.output);
  EXPECT_EQ(received.folderError, 30);
}

TEST(WorkerWireTest, RequestThatExpectsADescriptorWithoutOneIsRefused) {
  const Job job = PrepareJob("in.png,PNG,out.png,PNG,-1", 1);
  JobFiles files;
  files.inputFound = true;
  files.input = platform::InputFile::FromDescriptor(-1, "in.png");
  Job back;
  JobFiles received;
  std::uint64_t grant = 0;
  EXPECT_THROW(DecodeRequest(EncodeRequest(job, files, 0), {}, back, received, grant),
               std::runtime_error);
}

TEST(WorkerWireTest, RepliesTellTheirKind) {
  const WorkerReply need = DecodeReply(EncodeNeed(123456789));
  EXPECT_EQ(need.kind, ReplyKind::kNeed);
  EXPECT_EQ(need.need, 123456789u);
  JobResult result;
  result.outcome = Outcome::kSkipped;
  const WorkerReply done = DecodeReply(EncodeResultReply(result));
  EXPECT_EQ(done.kind, ReplyKind::kResult);
  EXPECT_EQ(done.result.outcome, Outcome::kSkipped);
  EXPECT_THROW(DecodeReply(std::string(8, '\x09')), std::runtime_error);
}

}  // namespace
}  // namespace imgbatch
