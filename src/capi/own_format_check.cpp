// The formats library's header calls for the tool's dry run.
#include "capi/own_format_check.h"

#include "errors/runtime_error.h"
#include "imgbatch/formats.h"

namespace imgbatch::capi {

namespace {

// The tool's error for a status of the library: its numbers 5, 6, 7 and 9 are the tool's own.
ErrorNumber NumberOf(imgbatch_status status) {
  switch (status) {
    case IMGBATCH_OVERFLOW:
      return ErrorNumber::kOverflow;
    case IMGBATCH_OUT_OF_MEMORY:
      return ErrorNumber::kOutOfMemory;
    case IMGBATCH_TRUNCATED:
      return ErrorNumber::kSubscriptOutOfRange;
    default:
      return ErrorNumber::kInvalidCall;
  }
}

bool HoldsPicture(imgbatch_status status) {
  if (status == IMGBATCH_OK) return true;
  if (status == IMGBATCH_NO_PICTURE) return false;
  throw RuntimeError(NumberOf(status), imgbatch_error_detail());
}

}  // namespace

bool B15HoldsPicture(std::span<const std::uint8_t> file) {
  imgbatch_picture_info info{};
  return HoldsPicture(imgbatch_b15_read_header(file.data(), file.size(), &info));
}

bool TgfHoldsPicture(std::span<const std::uint8_t> file) {
  imgbatch_picture_info info{};
  return HoldsPicture(imgbatch_tgf_read_header(file.data(), file.size(), &info));
}

}  // namespace imgbatch::capi
