// Console input and the manual setup dialogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

/// The next line of standard input without carriage returns and line feeds
/// at either end. Ends the process with status 2, after printing "Failed to
/// get console input!" (and the cause on standard error), when input ends
/// before a line feed or cannot be read.
std::string getConsoleInput();

/// Asks the nine questions, stores the record at the default location and
/// prints the outcome. Ends the process with status 2 when the store fails,
/// and when memory runs out ("Failed to continue the setup", "Reason:", "out
/// of memory"; while reading an answer it is a failed read).
/// Ignores SIGPIPE from then on: output nobody reads any more does not end
/// the dialogue.
void RunManualSetup();

// Each question below prints its lines, reads an answer and checks it, and
// repeats (with its failure line, and the validator's error in the error
// block where there is one) until an answer is accepted; it returns that.
// An answer that is not valid UTF-8 is refused at every question, with a
// line naming the position of its first bad byte.

/// The instance link as ValidateInstanceLink normalises it ("https://" and the host).
std::string requestInstanceLink();
/// Any answer but the empty one, unchanged.
std::string requestUsername();
/// A signed decimal number that ValidateInstitutionId accepts under `instanceLink`.
std::int64_t requestInstitutionId(std::string_view instanceLink);
/// A mail address that ValidateMail accepts, as typed.
std::string requestMail();
/// Any answer but the empty one, unchanged. Read with echo off when standard
/// input is a terminal; the terminal's settings are restored after each answer.
std::string requestWebDavAuthToken();
/// A parser title that ValidateParser accepts, as it returns it. The whole
/// catalogue is listed with every asking.
std::string requestParser();
/// An existing folder, as ValidateUploadDir makes it absolute.
std::string requestMetadataFolder();
/// An existing folder, as ValidateUploadDir makes it absolute.
std::string requestMediaFolder();
/// true for exactly "y", false for exactly "n".
bool requestPublishOnImport();

}  // namespace cli
