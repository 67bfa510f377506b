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

}  // namespace
}  // namespace imgbatch
