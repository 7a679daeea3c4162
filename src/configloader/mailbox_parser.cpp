// The parser of one mail address holding exactly one mailbox.
#include "configloader/mailbox_parser.h"

#include <cctype>
#include <cstddef>
#include <string>

#include "platform/quote.h"
#include "platform/utf8.h"

namespace configloader {

namespace {

/// Comments may nest; beyond this depth the address is refused instead of read further.
constexpr std::size_t kMaxCommentDepth = 100;

/// Reads one address from the start of a text, one member function per grammar rule. Each rule
/// either consumes what it matched and succeeds, or returns the first error. Only
/// mailbox reads ahead and goes back, once at the top and once inside a group, so every byte is
/// read at most a few times and the work stays linear in the length of the text; nested comments
/// are counted instead of recursed into, so the stack depth is fixed.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  /// The whole text as one address (address = mailbox / group) and nothing after it.
  Result<void> wholeText() {
    TRY(cfws());
    if (atEnd()) {
      return Error("empty address");
    }
    TRY(mailbox(GroupAllowed::kYes));
    if (peek(',')) {
      return Error("unexpected \",\" after the address: expected a single address");
    }
    if (!atEnd()) {
      return unexpected("after the address");
    }
    return {};
  }

 private:
  // The character classes of the grammar, for ASCII bytes.
  static bool isWsp(unsigned char c) { return c == ' ' || c == '\t'; }
  static bool isVchar(unsigned char c) { return c >= 33 && c <= 126; }
  static bool isAtext(unsigned char c) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-/=?^_`{|}~";
    return std::isalnum(c) != 0 || kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
  }
  static bool isQtext(unsigned char c) { return isVchar(c) && c != '"' && c != '\\'; }
  static bool isCtext(unsigned char c) { return isVchar(c) && c != '(' && c != ')' && c != '\\'; }
  static bool isDtext(unsigned char c) { return isVchar(c) && c != '[' && c != ']' && c != '\\'; }
  static bool isQuotable(unsigned char c) { return isVchar(c) || isWsp(c); }

  // group = display-name ":" [group-list] ";" [CFWS], here with exactly one mailbox in the list.
  // A group holds one mailbox that may not be a group: mailbox() and group() call each other
  // once at most, so the stack stays bounded.
  // NOLINTNEXTLINE(misc-no-recursion)
  Result<void> group() {
    ++pos_;
    TRY(cfws());
    if (peek(';')) {
      return Error("group must hold exactly one address");
    }
    if (atEnd()) {
      return Error("unterminated group: missing \";\"");
    }
    TRY(mailbox(GroupAllowed::kNo));
    if (peek(',')) {
      return Error("group must hold exactly one address");
    }
    TRY(expect(';', "unterminated group: missing \";\"", "in group"));
    return cfws();
  }

  enum class GroupAllowed { kNo, kYes };

  // mailbox = name-addr / addr-spec, name-addr = [display-name] angle-addr, and at the top also
  // group = display-name ":" ... All but addr-spec open with a phrase, so a phrase is read first
  // and what follows it decides; if neither "<" nor ":" follows, the same text is read again as
  // an addr-spec.
  // NOLINTNEXTLINE(misc-no-recursion): bounded, see group().
  Result<void> mailbox(GroupAllowed groupAllowed) {
    const std::size_t start = pos_;
    const Result<std::size_t> words = phrase();
    if (!words) {
      return words.error();
    }
    if (peek('<')) {
      return angleAddr();
    }
    if (peek(':')) {
      if (groupAllowed == GroupAllowed::kNo) {
        return Error("a group cannot contain another group");
      }
      if (*words == 0) {
        return Error("missing display name before \":\"");
      }
      return group();
    }
    if (atEnd()) {
      return Error("missing \"@\" in address");
    }
    pos_ = start;
    return addrSpec();
  }

  // angle-addr = [CFWS] "<" addr-spec ">" [CFWS]; the CFWS before "<" was read with the phrase.
  Result<void> angleAddr() {
    ++pos_;
    TRY(addrSpec());
    TRY(expect('>', "unterminated angle bracket: missing \">\"", "after the domain"));
    return cfws();
  }

  // addr-spec = local-part "@" domain
  Result<void> addrSpec() {
    TRY(localPart());
    TRY(expect('@', "missing \"@\" in address", "after the local part"));
    return domain();
  }

  // local-part = [CFWS] (dot-atom-text / quoted-string) [CFWS]
  Result<void> localPart() {
    TRY(cfws());
    if (peek('@')) {
      return Error("missing local part before \"@\"");
    }
    TRY(peek('"') ? quotedString() : dotAtomText("local part"));
    return cfws();
  }

  // domain = [CFWS] (dot-atom-text / domain-literal) [CFWS]
  Result<void> domain() {
    TRY(cfws());
    if (atEnd()) {
      return Error("missing domain after \"@\"");
    }
    TRY(peek('[') ? domainLiteral() : dotAtomText("domain"));
    return cfws();
  }

  // phrase = 1*word, or the older form word *(word / "." / CFWS) that real names such as
  // "John Q. Public" still use; word = atom / quoted-string. Returns the number of words and
  // stops before the first thing that cannot continue the phrase, which the caller judges.
  Result<std::size_t> phrase() {
    std::size_t words = 0;
    for (;;) {
      if (peek('"')) {
        TRY(quotedString());
        ++words;
      } else if (atext()) {
        ++words;
      } else if (words > 0 && peek('.')) {
        ++pos_;
      } else {
        return words;
      }
      TRY(cfws());
    }
  }

  // dot-atom-text = 1*atext *("." 1*atext); `what` names the part for the errors.
  Result<void> dotAtomText(const std::string& what) {
    if (peek('.')) {
      return Error(what + " starts with \".\"");
    }
    if (!atext()) {
      return unexpected("in " + what);
    }
    while (peek('.')) {
      ++pos_;
      if (peek('.')) {
        return Error(what + " has two dots in a row");
      }
      if (!atext()) {
        // A control byte or broken UTF-8 here is worth naming rather than the dot.
        if (atEnd() || isWsp(current()) || isVchar(current())) {
          return Error(what + " ends with \".\"");
        }
        return unexpected("in " + what);
      }
    }
    return {};
  }

  // 1*atext; returns whether anything was read.
  bool atext() {
    const std::size_t start = pos_;
    while (const std::size_t n = textCharLength<isAtext>()) {
      pos_ += n;
    }
    return pos_ != start;
  }

  // quoted-string = DQUOTE *([FWS] qcontent) [FWS] DQUOTE, qcontent = qtext / quoted-pair;
  // the CFWS around it is read by the caller.
  Result<void> quotedString() { return delimitedText<isQtext>('"', "quoted string"); }

  // domain-literal = "[" *([FWS] dtext) [FWS] "]"; quoted pairs are accepted inside too, as
  // older mail allowed. The CFWS around it is read by the caller.
  Result<void> domainLiteral() { return delimitedText<isDtext>(']', "domain literal"); }

  // comment = "(" *([FWS] ccontent) [FWS] ")", ccontent = ctext / quoted-pair / comment.
  Result<void> comment() { return delimitedText<isCtext>(')', "comment"); }

  /// Reads from the opening delimiter at the cursor to `close`: folding white space, quoted
  /// pairs, characters of `asciiClass` (or UTF-8 text beyond ASCII) and, in a comment, nested
  /// comments, whose depth is counted and bounded rather than recursed into. `what` names the
  /// construct in errors ("unterminated quoted string").
  template <bool (*asciiClass)(unsigned char)>
  Result<void> delimitedText(char close, const std::string& what) {
    const bool nests = close == ')';
    std::size_t depth = 1;
    ++pos_;
    for (;;) {
      fws();
      if (atEnd()) {
        return Error("unterminated " + what);
      }
      if (peek(close)) {
        ++pos_;
        if (--depth == 0) {
          return {};
        }
      } else if (nests && peek('(')) {
        if (++depth > kMaxCommentDepth) {
          return Error("comments nested too deeply");
        }
        ++pos_;
      } else if (peek('\\')) {
        TRY(quotedPair(what));
      } else if (const std::size_t n = textCharLength<asciiClass>()) {
        pos_ += n;
      } else {
        return unexpected("in " + what);
      }
    }
  }

  // quoted-pair = "\" (VCHAR / WSP), where VCHAR takes in UTF-8 beyond ASCII.
  Result<void> quotedPair(const std::string& where) {
    ++pos_;
    if (atEnd()) {
      return Error("unterminated " + where);
    }
    const std::size_t n = textCharLength<isQuotable>();
    if (n == 0) {
      return unexpected("after \"\\\" in " + where);
    }
    pos_ += n;
    return {};
  }

  // CFWS, optional wherever it is used here: folding white space and comments in any order.
  Result<void> cfws() {
    for (fws(); peek('('); fws()) {
      TRY(comment());
    }
    return {};
  }

  // FWS = ([*WSP CRLF] 1*WSP), repeated folds included as older mail allowed. Optional
  // wherever it is used, so it cannot fail; a line break not followed by WSP is left unread.
  void fws() {
    while (!atEnd()) {
      if (isWsp(current())) {
        ++pos_;
      } else if (rest().starts_with("\r\n") && pos_ + 2 < text_.size() && isWsp(at(pos_ + 2))) {
        pos_ += 3;
      } else {
        return;
      }
    }
  }

  /// Length of the character at the cursor when it is in `asciiClass` or is well-formed UTF-8
  /// beyond ASCII (which may stand wherever text rather than syntax is expected), else 0. The
  /// C1 controls U+0080 to U+009F are refused like the ASCII ones: they could steer a terminal
  /// that the address is shown on.
  template <bool (*asciiClass)(unsigned char)>
  std::size_t textCharLength() const {
    if (atEnd()) {
      return 0;
    }
    if (current() < 0x80) {
      return asciiClass(current()) ? 1 : 0;
    }
    const std::size_t length = platform::utf8SequenceLength(rest());
    const bool c1Control = length == 2 && current() == 0xC2 && at(pos_ + 1) < 0xA0;
    return c1Control ? 0 : length;
  }

  /// Steps over `delimiter` at the cursor. Fails with `missing` at the end of the text, and
  /// with the error for an unexpected character `where` before anything else.
  Result<void> expect(char delimiter, const char* missing, const std::string& where) {
    if (atEnd()) {
      return Error(missing);
    }
    if (!peek(delimiter)) {
      return unexpected(where);
    }
    ++pos_;
    return {};
  }

  /// The error for the character at the cursor, which cannot stand `where` (e.g. "in domain").
  Error unexpected(const std::string& where) const {
    if (atEnd()) {
      return Error("unexpected end of address");
    }
    if (rest().starts_with("\r\n")) {
      return Error("line break not followed by a space or tab");
    }
    if (current() == '\r' || current() == '\n') {
      return Error("bare CR or LF in address");
    }
    std::size_t length = 1;
    if (current() >= 0x80) {
      length = platform::utf8SequenceLength(rest());
      if (length == 0) {
        return Error("invalid UTF-8 in address");
      }
    }
    return Error("unexpected character " + platform::quoteBytes(rest().substr(0, length)) + " " +
                 where);
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  bool peek(char c) const { return !atEnd() && text_[pos_] == c; }
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }
  unsigned char current() const { return at(pos_); }
  std::string_view rest() const { return text_.substr(pos_); }

  std::string_view text_;
  std::size_t pos_ = 0;
};

#undef TRY_RULE

}  // namespace

Result<void> parseSingleMailbox(std::string_view text) {
  return Cursor(text).wholeText();
}

}  // namespace configloader
