// The check of an institution ID against its page on the instance.
#include "configloader/ValidateInstitutionId.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "configloader/HttpGetStatusCode.h"
#include "platform/out_of_memory.h"

namespace configloader {
namespace {

// Checks an institution ID by requesting its page below the given instance link; the public
// function wraps the internal check, which hands back the unchanged ID or the first error met.
constexpr std::string_view kInstitutionPath = "/institution/";
constexpr std::string_view kNotPositive = "Institution ID cannot be negative";
constexpr std::string_view kNoInstitution =
    "The institution page does not respond with HTTP 200, the institution does not seem to exist";
constexpr int kHttpOk = 200;

}  // namespace

Result<std::int64_t> ValidateInstitutionId(std::int64_t institutionId,
                                           std::string_view instanceUrl) {
  return platform::catchOutOfMemory([&]() -> Result<std::int64_t> {
    if (institutionId <= 0) {
      return Error(kNotPositive);
    }
    TRY_ASSIGN(const int status,
               HttpGetStatusCode(std::string(instanceUrl) + std::string(kInstitutionPath) +
                                 std::to_string(institutionId)));
    if (status != kHttpOk) {
      return Error(kNoInstitution);
    }
    return institutionId;
  });
}

}  // namespace configloader
