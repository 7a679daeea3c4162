// Tests of gathering a response's status and Location from its header lines.
#include "configloader/probe/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace configloader::probe {
namespace {

TEST(ResponseHeadTest, ReadsTheStatusAndLocationOfTheFinalResponse) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  ///< as curl hands them over, line ends included
    long status;
    std::string location;
    bool complete;
  };
  const Case cases[] = {
      {"a 200", {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}, 200, "", true},
      {"a redirect", {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n"}, 302, "/next", true},
      {"the header name in any case, the value trimmed",
       {"HTTP/1.1 301 Moved\r\n", "LOCATION: \t https://x.tessaral.org/a \t\r\n", "\r\n"},
       301,
       "https://x.tessaral.org/a",
       true},
      {"the first of two Locations",
       {"HTTP/1.1 302 Found\r\n", "Location: /one\r\n", "location: /two\r\n", "\r\n"},
       302,
       "/one",
       true},
      {"an empty Location is none",
       {"HTTP/1.1 302 Found\r\n", "Location:   \r\n", "\r\n"},
       302,
       "",
       true},
      {"a header that only starts like Location",
       {"HTTP/1.1 302 Found\r\n", "Locations: /x\r\n", "Content-Location: /y\r\n", "\r\n"},
       302,
       "",
       true},
      {"a bare line feed ends the head", {"HTTP/1.0 404 Not Found\n", "\n"}, 404, "", true},
      {"HTTP/2", {"HTTP/2 204\r\n", "\r\n"}, 204, "", true},
      {"a 1xx answer is followed by the real one",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       200,
       "",
       true},
      {"a 1xx answer alone is no final response",
       {"HTTP/1.1 103 Early Hints\r\n", "\r\n"},
       103,
       "",
       false},
      {"a proxy's answer, then the server's, forgets the proxy's Location",
       {"HTTP/1.1 200 Connection established\r\n", "Location: /proxy\r\n", "\r\n",
        "HTTP/1.1 302 Found\r\n", "Location: /server\r\n", "\r\n"},
       302,
       "/server",
       true},
      {"headers not yet ended", {"HTTP/1.1 200 OK\r\n", "Server: x\r\n"}, 200, "", false},
      {"no status line", {"Location: /x\r\n", "\r\n"}, 0, "/x", false},
      {"a status that is not three digits", {"HTTP/1.1 20x OK\r\n", "\r\n"}, 0, "", false},
      {"a status line cut short", {"HTTP/1.1 20", "\r\n"}, 0, "", false},
      {"not HTTP", {"ICY 200 OK\r\n", "\r\n"}, 0, "", false},
      {"a header that reads like a status line starts no response",
       {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "HTTP/1.1 200 OK: x\r\n", "\r\n"},
       302,
       "/next",
       true},
      {"after a 1xx, a header like a status line is no final response",
       {"HTTP/1.1 100 Continue\r\n", "HTTP/1.1 200 OK:\r\n", "\r\n"},
       100,
       "",
       false},
      {"spaces after the version",
       {"HTTP/1.1  302 Found\r\n", "Location: /x\r\n", "\r\n"},
       302,
       "/x",
       true},
      {"a line of blanks continues the head",
       {"HTTP/1.1 302 Found\r\n", "X-A: b\r\n", " \r\n", "Location: /next\r\n", "\r\n"},
       302,
       "/next",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead head;
    for (const std::string& line : c.lines) {
      head = addHeadLine(head, line);
    }
    EXPECT_EQ(c.status, head.status);
    EXPECT_EQ(c.location, head.location);
    EXPECT_EQ(c.complete, head.complete);
  }
}

TEST(ResponseHeadTest, CountsTheInformationalResponsesThatEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int informational;
  };
  const Case cases[] = {
      {"none", {"HTTP/1.1 200 OK\r\n", "\r\n"}, 0},
      {"two, then the real one",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n",
        "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       2},
      {"one not yet ended", {"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n"}, 0},
      {"over HTTP/2", {"HTTP/2 103\r\n", "\r\n", "HTTP/2 103\r\n", "\r\n", "HTTP/2 103\r\n"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead head;
    for (const std::string& line : c.lines) {
      head = addHeadLine(head, line);
    }
    EXPECT_EQ(c.informational, head.informational);
  }
}

}  // namespace
}  // namespace configloader::probe
