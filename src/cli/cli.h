// Console input and the manual setup dialogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

/// The next line of standard input without carriage returns and line feeds
/// at either end. When input ends before a line feed or cannot be read, prints
/// "Failed to get console input!" (the cause on standard error) and returns
/// nothing: the dialogue ends there.
[[nodiscard]] std::optional<std::string> getConsoleInput();

/// Asks the nine questions, stores the record at the default location, prints
/// the outcome and returns the exit status: 0 once stored; 2 when the store
/// fails, when a question gets no answer, and when memory runs out
/// ("Failed to continue the setup", "Reason:", "out of memory"). Ignores
/// SIGPIPE from then on.
[[nodiscard]] int RunManualSetup();

// Each question below asks again (after its failure line, and the validator's
// error in the error block where there is one) until an answer is accepted,
// and returns that, or nothing once the dialogue has ended, which it has shown.
// The user name, mail, token and the two folders are stored as typed, so an
// answer to them that is not valid UTF-8 is refused, naming its first bad
// byte (the mail and folders in their error block). A check that runs out of memory ends the
// dialogue ("Failed to continue the setup").

/// The instance link as ValidateInstanceLink normalises it ("https://" and the host).
[[nodiscard]] std::optional<std::string> requestInstanceLink();
/// Any answer but the empty one, unchanged.
[[nodiscard]] std::optional<std::string> requestUsername();
/// A signed decimal number that ValidateInstitutionId accepts under `instanceLink`.
[[nodiscard]] std::optional<std::int64_t> requestInstitutionId(std::string_view instanceLink);
/// A mail address that ValidateMail accepts, as typed.
[[nodiscard]] std::optional<std::string> requestMail();
/// Any answer but the empty one, unchanged, read with echo off from a terminal
/// (whose settings are restored after each answer).
[[nodiscard]] std::optional<std::string> requestWebDavAuthToken();
/// A parser title as ValidateParser returns it; the catalogue is listed with every asking.
[[nodiscard]] std::optional<std::string> requestParser();
/// An existing folder, as ValidateUploadDir makes it absolute.
[[nodiscard]] std::optional<std::string> requestMetadataFolder();
/// An existing folder, as ValidateUploadDir makes it absolute.
[[nodiscard]] std::optional<std::string> requestMediaFolder();
/// true for exactly "y", false for exactly "n".
[[nodiscard]] std::optional<bool> requestPublishOnImport();

}  // namespace cli
