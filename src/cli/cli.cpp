// Console input and the manual setup dialogue: its questions, checks and texts.
#include "cli/cli.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/institution_number.h"
#include "cli/line_reader.h"
#include "cli/terminal.h"
#include "configloader/ListParsers.h"
#include "configloader/ValidateInstanceLink.h"
#include "configloader/ValidateInstitutionId.h"
#include "configloader/ValidateMail.h"
#include "configloader/ValidateUploadDir.h"
#include "configloader/configloader.h"
#include "platform/fd.h"
#include "platform/quote.h"
#include "platform/signals.h"
#include "platform/utf8.h"

namespace cli {

namespace {

// Every text the dialogue shows.
constexpr std::string_view kWelcome = "Welcome to the setup of the tessaral auto uploader";
constexpr std::string_view kManualVersion =
    "This is the fully manual version of the setup, hence you will be asked for each value";
constexpr std::string_view kSuccess =
    "Great! Your configuration has been stored. If you need to set further parser-specific "
    "settings, use --set-additional-setting. Else, use --upload.";
constexpr std::string_view kStoreFailed = "\nFailed to store config";
constexpr std::string_view kStoreReason = "Reason:";
constexpr std::string_view kSetupFailed = "\nFailed to continue the setup";
constexpr std::string_view kInputFailed = "Failed to get console input!";
constexpr std::string_view kInputEnded = "EOF";
constexpr std::string_view kErrorBlockStart = "----\nThe specific error is:\n";
constexpr std::string_view kErrorBlockEnd = "----\n\n";

// An answer stored as typed that is not UTF-8: the error `not valid UTF-8 text: unexpected
// byte "\xFC" at position 1`, without the byte for a hidden answer. A question with no
// error block shows it as "This is " + error + ". Please try again."
constexpr std::string_view kNotUtf8Start = "not valid UTF-8 text: unexpected byte ";
constexpr std::string_view kNotUtf8Position = "at position ";
constexpr std::string_view kOwnLineStart = "This is ";
constexpr std::string_view kOwnLineEnd = ". Please try again.";

constexpr std::string_view kInstanceQuestion[] = {
    "\nPlease enter URL of the instance of tessaral you work in.",
    "This should be a regional instance (e.g. rhineland.tessaral.org), not an aggregated one like "
    "global.tessaral.net."};
constexpr std::string_view kInstanceFailure =
    "This is not a valid instance of tessaral / ledgera. Please try again.";

constexpr std::string_view kUsernameQuestion[] = {
    "\nPlease enter your user name in ledgera (the name you use to log in with)."};
constexpr std::string_view kUsernameFailure =
    "You may not enter an empty user name. Please try again.";

constexpr std::string_view kInstitutionQuestion[] = {
    "\nPlease enter ID of your institution.",
    "You can find the ID of the institution ID in ledgera. On the institution/museum editing "
    "page, you will find it as a large number below the orange bar \"museum\"."};
constexpr std::string_view kNotANumberFailure = "You did not enter a number. Please try again.";
constexpr std::string_view kInstitutionFailure =
    "This is not a valid institution ID. Please try again.";

constexpr std::string_view kMailQuestion[] = {
    "\nPlease enter the email you set for your ledgera account.",
    "Note that the spelling needs to be exactly the same as it is entered in ledgera (e.g. in "
    "terms of capitalization)."};
constexpr std::string_view kMailFailure = "This is not a valid mail address. Please try again.";

constexpr std::string_view kTokenQuestion[] = {
    "\nPlease enter your WebDAV authentication token.",
    "You can generate a WebDAV authentication token on your account settings page in the tab "
    "\"WebDAV\"."};
constexpr std::string_view kTokenFailure =
    "You may not enter an empty WebDAV authentication token. Please try again.";

constexpr std::string_view kParserQuestionStart[] = {
    "\nPlease enter the parser with which you want to run imports.",
    "Parsers correspond with the input format. Available parsers are:", ""};
constexpr std::string_view kParserItemPrefix = "- ";
constexpr std::string_view kParserFailure =
    "This is not a valid parser name. Please enter one from the list. Please try again.";

constexpr std::string_view kMetadataFolderQuestion[] = {
    "\nPlease enter the full filepath of a directory for metadata files / exports from your local "
    "collection management system that should be automatically uploaded and imported.",
    "Note that the folder needs to exist."};
constexpr std::string_view kMetadataFolderFailure =
    "This is not a valid metadata folder. Please try again.";

constexpr std::string_view kMediaFolderQuestion[] = {
    "\nPlease enter the full filepath of a directory for media files / exports from your local "
    "collection management system that should be automatically uploaded and imported.",
    "Note that the folder needs to exist."};
constexpr std::string_view kMediaFolderFailure =
    "This is not a valid media folder. Please try again.";

constexpr std::string_view kPublishQuestion[] = {
    "\nDo you want to immediately publish your objects, once they have been imported? If so, "
    "enter 'y', else, enter 'n'"};
constexpr std::string_view kPublishFailure = "You did not enter either y or n, please try again.";

constexpr int kAbnormalExit = 2;

// Unbuffered, so a question is on screen before the read waits and nothing is
// lost on exit. A failed write has nowhere to be reported; the dialogue goes on.
void writeIgnoringFailure(int fd, std::string_view bytes) {
  static_cast<void>(platform::writeAll(fd, bytes, "console"));
}

void printText(std::string_view text) {
  writeIgnoringFailure(STDOUT_FILENO, text);
}

// The text and its line feed in one write, so that a reader never gets a line
// without its end; gathered, not copied: printing needs no memory, so that
// running out of it can still be reported. A short write leaves the rest to more.
void writeLine(int fd, std::string_view text) {
  char lineFeed = '\n';
  // writev only reads the bytes, whatever its iovec's type says.
  iovec parts[] = {{const_cast<char*>(text.data()), text.size()},  // NOLINT(*-const-cast)
                   {&lineFeed, 1}};
  const ssize_t written = platform::retryOnInterrupt([&] { return ::writev(fd, parts, 2); });
  if (written >= 0 && static_cast<std::size_t>(written) <= text.size()) {
    writeIgnoringFailure(fd, text.substr(static_cast<std::size_t>(written)));
    writeIgnoringFailure(fd, "\n");
  }
}

void printLine(std::string_view text) {
  writeLine(STDOUT_FILENO, text);
}

template <typename Lines>
void printLines(const Lines& lines) {
  for (std::string_view line : lines) {
    printLine(line);
  }
}

/// Shows an error that ends the dialogue ("Failed to store config" or "Failed
/// to continue the setup", "Reason:", the error) and returns the exit status.
int failWith(std::string_view headline, const platform::Error& error) {
  printLine(headline);
  printLine(kStoreReason);
  printLine(error.message());
  return kAbnormalExit;
}

/// The one reader of standard input: answers pasted at once stay in its
/// buffer for the following questions.
LineReader& consoleReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

/// Shows why no answer came; the dialogue ends there.
std::nullopt_t failConsoleInput(std::string_view cause) {
  printLine(kInputFailed);
  writeLine(STDERR_FILENO, cause);
  return std::nullopt;
}

/// The line that was read, or nothing, shown as a failed input, when none was.
std::optional<std::string> takeLine(platform::Result<std::optional<std::string>> read) {
  if (!read) {
    return failConsoleInput(read.error().message());
  }
  if (!*read) {
    return failConsoleInput(kInputEnded);
  }
  return trimLineEnd(std::move(**read));
}

/// The token, read with echo off and byte by byte as it is typed when
/// standard input is a terminal: nothing of it then waits in the terminal's
/// queue, where it would outlive the process. Lines typed ahead answer it as
/// any question. After a stop (Ctrl-Z, or SIGSTOP from outside), which throws
/// away what was typed, the question is shown again.
std::optional<std::string> getHiddenConsoleInput() {
  platform::Result<std::optional<std::string>> read{std::nullopt};
  bool echoWasOff = false;
  {
    HiddenInput hidden(STDIN_FILENO);
    echoWasOff = hidden.active();
    if (echoWasOff) {
      read = consoleReader().nextTyped(hidden.typing([] { printLines(kTokenQuestion); }));
    } else {
      read = consoleReader().next();
    }
  }  // The terminal is itself again before anything is printed or the process ends.
  if (echoWasOff && read && *read) {
    // The line feed typed after the answer was not echoed either. It belongs
    // on the terminal, not in standard output when that goes elsewhere.
    writeIgnoringFailure(::isatty(STDOUT_FILENO) ? STDOUT_FILENO : STDIN_FILENO, "\n");
  }
  return takeLine(std::move(read));
}

/// What a question keeps of its answer: the form its check makes (a link, a
/// number, a title, a choice; a mail address or folder, whose check refuses
/// bytes that are not UTF-8) from any bytes, or the answer as typed, which
/// must be UTF-8 since the file holds text; a hidden one is never shown.
enum class Kept { kCheckedForm, kAsTyped, kHidden };

/// The next answer; running out of memory while reading it is a failed read.
std::optional<std::string> readAnswer(Kept kept) {
  try {
    return kept == Kept::kHidden ? getHiddenConsoleInput() : getConsoleInput();
  } catch (const std::bad_alloc&) {
    return failConsoleInput(platform::Error::outOfMemory().message());
  }
}

/// Why an answer that is not UTF-8 from byte `at` on is refused, naming that
/// byte unless the answer is hidden.
std::string notUtf8(std::string_view answer, std::size_t at, Kept kept) {
  std::string cause(kNotUtf8Start);
  if (kept != Kept::kHidden) {
    cause += platform::quoteBytes(answer.substr(at, 1)) + ' ';
  }
  return cause + std::string(kNotUtf8Position) + std::to_string(at);
}

/// What a check made of one answer: the value, or the failure line and, for a
/// validator's refusal, its error for the error block.
template <typename T>
struct Verdict {
  std::optional<T> value;
  std::string_view failureLine;
  std::optional<platform::Error> error;
};

template <typename T>
Verdict<T> fromValidator(configloader::Result<T> result, std::string_view failureLine) {
  if (result) {
    return {std::move(*result), {}, {}};
  }
  return {std::nullopt, failureLine, std::move(result).error()};
}

/// The validator's verdict on an answer kept as typed, which is first refused
/// with the question's failure line when it is not UTF-8.
template <typename Validate>
Verdict<std::string> fromValidatorOfText(const std::string& answer, Validate validate,
                                         std::string_view failureLine) {
  if (const std::size_t bad = platform::firstInvalidUtf8(answer); bad != std::string_view::npos) {
    return {std::nullopt, failureLine, platform::Error(notUtf8(answer, bad, Kept::kCheckedForm))};
  }
  return fromValidator(validate(answer), failureLine);
}

Verdict<std::string> nonEmpty(std::string answer, std::string_view failureLine) {
  if (answer.empty()) {
    return {std::nullopt, failureLine, {}};
  }
  return {std::move(answer), {}, {}};
}

/// Shows the question, reads an answer and checks it, until one is accepted;
/// nothing when the dialogue ends first.
template <typename Lines, typename Check>
auto askUntilAccepted(const Lines& question, Kept kept, Check check) {
  using Answer = decltype(check(std::string()).value);  // the accepted value, or nothing
  for (;;) {
    printLines(question);
    std::optional<std::string> answer = readAnswer(kept);
    if (!answer) {
      return Answer();
    }
    const std::size_t bad =
        kept == Kept::kCheckedForm ? std::string_view::npos : platform::firstInvalidUtf8(*answer);
    if (bad != std::string_view::npos) {
      printLine(std::string(kOwnLineStart) + notUtf8(*answer, bad, kept) +
                std::string(kOwnLineEnd));
      continue;
    }
    auto verdict = check(std::move(*answer));
    if (verdict.value) {
      return std::move(verdict.value);
    }
    if (verdict.error && verdict.error->isOutOfMemory()) {
      failWith(kSetupFailed, *verdict.error);  // another answer would not fare better
      return Answer();
    }
    printLine(verdict.failureLine);
    if (verdict.error) {
      printText(kErrorBlockStart);
      printLine(verdict.error->message());
      printText(kErrorBlockEnd);
    }
  }
}

std::optional<std::string> requestUploadDir(std::span<const std::string_view> question,
                                            std::string_view failureLine) {
  return askUntilAccepted(question, Kept::kCheckedForm, [&](const std::string& answer) {
    return fromValidatorOfText(answer, configloader::ValidateUploadDir, failureLine);
  });
}

/// Puts an accepted answer into its field; false when the dialogue ended instead.
template <typename T>
bool answered(T& field, std::optional<T> answer) {
  if (!answer) {
    return false;
  }
  field = std::move(*answer);
  return true;
}

}  // namespace

std::optional<std::string> getConsoleInput() {
  return takeLine(consoleReader().next());
}

std::optional<std::string> requestInstanceLink() {
  return askUntilAccepted(kInstanceQuestion, Kept::kCheckedForm, [](const std::string& answer) {
    return fromValidator(configloader::ValidateInstanceLink(answer), kInstanceFailure);
  });
}

std::optional<std::string> requestUsername() {
  return askUntilAccepted(kUsernameQuestion, Kept::kAsTyped, [](std::string answer) {
    return nonEmpty(std::move(answer), kUsernameFailure);
  });
}

std::optional<std::int64_t> requestInstitutionId(std::string_view instanceLink) {
  return askUntilAccepted(kInstitutionQuestion, Kept::kCheckedForm, [&](const std::string& answer) {
    const std::optional<std::int64_t> number = parseInstitutionNumber(answer);
    if (!number) {
      return Verdict<std::int64_t>{std::nullopt, kNotANumberFailure, {}};
    }
    return fromValidator(configloader::ValidateInstitutionId(*number, instanceLink),
                         kInstitutionFailure);
  });
}

std::optional<std::string> requestMail() {
  return askUntilAccepted(kMailQuestion, Kept::kCheckedForm, [](const std::string& answer) {
    return fromValidatorOfText(answer, configloader::ValidateMail, kMailFailure);
  });
}

std::optional<std::string> requestWebDavAuthToken() {
  return askUntilAccepted(kTokenQuestion, Kept::kHidden, [](std::string answer) {
    return nonEmpty(std::move(answer), kTokenFailure);
  });
}

std::optional<std::string> requestParser() {
  std::vector<std::string> question(std::begin(kParserQuestionStart),
                                    std::end(kParserQuestionStart));
  for (const configloader::ParserListItem& parser : configloader::ListParsers()) {
    question.push_back(std::string(kParserItemPrefix) + parser.Title);
  }
  question.emplace_back();
  return askUntilAccepted(question, Kept::kCheckedForm, [](const std::string& answer) {
    return fromValidator(configloader::ValidateParser(answer), kParserFailure);
  });
}

std::optional<std::string> requestMetadataFolder() {
  return requestUploadDir(kMetadataFolderQuestion, kMetadataFolderFailure);
}

std::optional<std::string> requestMediaFolder() {
  return requestUploadDir(kMediaFolderQuestion, kMediaFolderFailure);
}

std::optional<bool> requestPublishOnImport() {
  return askUntilAccepted(kPublishQuestion, Kept::kCheckedForm, [](const std::string& answer) {
    if (answer != "y" && answer != "n") {
      return Verdict<bool>{std::nullopt, kPublishFailure, {}};
    }
    return Verdict<bool>{answer == "y", {}, {}};
  });
}

int RunManualSetup() {
  // Whatever runs out of memory outside the reading of an answer and the
  // checks (which report it as an error) ends here, as an error, not an abort.
  try {
    // A reader of standard output that went away (a pipe into `head`) must not
    // end the dialogue: the writes fail instead, and the answers are still stored.
    const platform::IgnoredSignal brokenPipe(SIGPIPE);
    printLine(kWelcome);
    printLine(kManualVersion);

    // Asked in this order, each question only once the one before is answered:
    // the institution is checked under the link accepted first.
    configloader::TessaralWebDavUploaderConfig config;
    if (!(answered(config.InstanceLink, requestInstanceLink()) &&
          answered(config.Username, requestUsername()) &&
          answered(config.InstitutionId, requestInstitutionId(config.InstanceLink)) &&
          answered(config.Mail, requestMail()) &&
          answered(config.WebDavAuthToken, requestWebDavAuthToken()) &&
          answered(config.Parser, requestParser()) &&
          answered(config.MetadataFolder, requestMetadataFolder()) &&
          answered(config.MediaFolder, requestMediaFolder()) &&
          answered(config.PublishOnImport, requestPublishOnImport()))) {
      return kAbnormalExit;
    }

    const configloader::Result<void> stored =
        configloader::StoreConfigToFile(std::move(config), "");
    if (!stored) {
      return failWith(kStoreFailed, stored.error());
    }
    printLine(kSuccess);
    return 0;
  } catch (const std::bad_alloc&) {
    return failWith(kSetupFailed, platform::Error::outOfMemory());
  }
}

}  // namespace cli
