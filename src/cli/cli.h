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
/// prints the outcome. Ends the process with status 2 when the store fails.
void RunManualSetup();

std::string requestInstanceLink();
std::string requestUsername();
std::int64_t requestInstitutionId(std::string_view instanceLink);
std::string requestMail();
/// Reads the answer with echo off when standard input is a terminal.
std::string requestWebDavAuthToken();
std::string requestParser();
std::string requestMetadataFolder();
std::string requestMediaFolder();
bool requestPublishOnImport();

}  // namespace cli
