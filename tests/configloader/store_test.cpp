// Tests of the store: validation, the requests it makes, and the file it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "configloader/ListParsers.h"
#include "configloader/ValidateMail.h"
#include "configloader/configloader.h"
#include "support/process_state.h"
#include "support/result_text.h"
#include "support/temp_dir.h"
#include "support/test_instance.h"

namespace configloader {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

constexpr const char* kHost = "rhineland.tessaral.org";

/// Stores against the local test instance, which knows kHost with its ledgera
/// area and institution 42. XDG_CONFIG_HOME names an empty folder, so that
/// whether the default location was used can be seen.
class StoreConfigToFileTest : public testing::Test {
 protected:
  StoreConfigToFileTest() : root_(fs::canonical(tmp_.path()).string()) {}

  void SetUp() override {
    instance_.useFromThisProcess();
    instance_.setRoute(kHost, "/ledgera", {});
    instance_.setRoute(kHost, "/institution/42", {});
    fs::create_directories(root_ + "/xdg");
    fs::create_directories(root_ + "/metadata");
    fs::create_directories(root_ + "/media");
    env_.set("XDG_CONFIG_HOME", root_ + "/xdg");
    env_.set("HOME", root_ + "/home");
  }

  /// A record that passes every check.
  TessaralWebDavUploaderConfig validRecord() const {
    TessaralWebDavUploaderConfig conf;
    conf.InstanceLink = std::string("https://") + kHost;
    conf.Username = "anna";
    conf.Mail = "anna@museum.example";
    conf.WebDavAuthToken = "secret";
    conf.InstitutionId = 42;
    conf.Parser = ListParsers().front().Title;
    conf.MetadataFolder = root_ + "/metadata";
    conf.MediaFolder = root_ + "/media";
    conf.PublishOnImport = true;
    return conf;
  }

  /// The paths of the requests the instance received, in order.
  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> paths;
    for (const testsupport::LoggedRequest& request : instance_.requests()) {
      paths.push_back(request.scheme + "://" + request.host + request.path);
    }
    return paths;
  }

  std::string defaultFile() const { return root_ + "/xdg/tessaral-uploader/config.json"; }

  testsupport::TestInstance instance_;
  testsupport::TempDir tmp_;
  const std::string root_;
  testsupport::ScopedEnv env_;
};

TEST_F(StoreConfigToFileTest, StoresTheNormalisedRecordAtTheDefaultPlace) {
  TessaralWebDavUploaderConfig conf = validRecord();
  conf.InstanceLink = std::string("http://") + kHost + "/some/page?lang=de#top";
  conf.Parser = "xxxxxx" + ListParsers().front().Title;
  conf.MetadataFolder = "metadata/";
  conf.MediaFolder = root_ + "//media/.";
  testsupport::ScopedWorkingDirectory cwd(root_);
  env_.set("PWD", root_);

  ASSERT_EQ("", testsupport::errorText(StoreConfigToFile(conf, "")));

  EXPECT_EQ(
      "{\"instance\":\"https://rhineland.tessaral.org\",\"username\":\"anna\","
      "\"mail\":\"anna@museum.example\",\"token\":\"secret\",\"institution_id\":42,"
      "\"parser\":\"" +
          ListParsers().front().Title + "\",\"metadata_folder\":\"" + root_ +
          "/metadata\",\"media_folder\":\"" + root_ +
          "/media\",\"visible\":true,\"settings\":null}",
      readFile(defaultFile()));
  // The institution page is asked for under the normalised link, over https.
  EXPECT_EQ((std::vector<std::string>{"https://rhineland.tessaral.org/ledgera",
                                      "https://rhineland.tessaral.org/institution/42"}),
            requestedPaths());
}

TEST_F(StoreConfigToFileTest, EmptyUserNameAndTokenAreStored) {
  TessaralWebDavUploaderConfig conf = validRecord();
  conf.Username = "";
  conf.WebDavAuthToken = "";
  conf.Settings = {{{"start_at", "3"}, {"separator", ";"}}};

  ASSERT_EQ("", testsupport::errorText(StoreConfigToFile(conf, "")));

  const std::string json = readFile(defaultFile());
  EXPECT_NE(std::string::npos, json.find("\"username\":\"\",\"mail\""));
  EXPECT_NE(std::string::npos, json.find("\"token\":\"\",\"institution_id\""));
  EXPECT_NE(std::string::npos, json.find("\"settings\":{\"separator\":\";\",\"start_at\":\"3\"}}"));
}

TEST_F(StoreConfigToFileTest, OverridePathLeavesTheDefaultFolderUntouched) {
  fs::create_directories(root_ + "/elsewhere");
  const std::string override = root_ + "/elsewhere/my.json";

  ASSERT_EQ("", testsupport::errorText(StoreConfigToFile(validRecord(), override)));

  EXPECT_NE(std::string::npos, readFile(override).find("\"institution_id\":42"));
  EXPECT_TRUE(fs::is_empty(root_ + "/xdg"));
}

TEST_F(StoreConfigToFileTest, ReplacesAnEarlierFile) {
  ASSERT_EQ("", testsupport::errorText(StoreConfigToFile(validRecord(), "")));
  TessaralWebDavUploaderConfig conf = validRecord();
  conf.PublishOnImport = false;

  ASSERT_EQ("", testsupport::errorText(StoreConfigToFile(conf, "")));

  const std::string json = readFile(defaultFile());
  EXPECT_EQ("\"visible\":false,\"settings\":null}", json.substr(json.size() - 32));
  EXPECT_EQ(std::vector<std::string>{"config.json"}, [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ + "/xdg/tessaral-uploader")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }());
}

TEST_F(StoreConfigToFileTest, ValidationFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(TessaralWebDavUploaderConfig&)> spoil;
    std::string expectedError;
    std::vector<std::string> expectedRequests;
  };
  const std::string ledgera = "https://rhineland.tessaral.org/ledgera";
  const std::string institution = "https://rhineland.tessaral.org/institution/42";
  const Case cases[] = {
      {"wrong domain, no request",
       [](TessaralWebDavUploaderConfig& c) { c.InstanceLink = "https://example.org"; },
       "This tool only supports uploading to XYZ.tessaral.org or XYZ.tessaral.net",
       {}},
      {"bad mail stops before the institution probe",
       [](TessaralWebDavUploaderConfig& c) { c.Mail = "no address"; },
       testsupport::errorText(ValidateMail("no address")),
       {ledgera}},
      {"unknown institution",
       [](TessaralWebDavUploaderConfig& c) { c.InstitutionId = 43; },
       "The institution page does not respond with HTTP 200, the institution does not seem to "
       "exist",
       {ledgera, "https://rhineland.tessaral.org/institution/43"}},
      {"unknown parser",
       [](TessaralWebDavUploaderConfig& c) { c.Parser = "NoSuchParser"; },
       "Invalid parser selected",
       {ledgera, institution}},
      {"metadata folder is a file",
       [&](TessaralWebDavUploaderConfig& c) {
         testsupport::writeFile(root_ + "/file", "");
         c.MetadataFolder = root_ + "/file";
       },
       "The upload directory " + root_ + "/file is not a directory",
       {ledgera, institution}},
      {"media folder deleted after it was asked for",
       [&](TessaralWebDavUploaderConfig& c) {
         fs::create_directories(root_ + "/deleted");
         c.MediaFolder = root_ + "/deleted";
         fs::remove(root_ + "/deleted");
       },
       "stat " + root_ + "/deleted: no such file or directory",
       {ledgera, institution}},
  };
  ASSERT_FALSE(cases[1].expectedError.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t requestsBefore = instance_.requests().size();
    TessaralWebDavUploaderConfig conf = validRecord();
    c.spoil(conf);

    EXPECT_EQ(c.expectedError, testsupport::errorText(StoreConfigToFile(conf, "")));

    const std::vector<std::string> all = requestedPaths();
    EXPECT_EQ(c.expectedRequests,
              std::vector<std::string>(all.begin() + requestsBefore, all.end()));
    EXPECT_TRUE(fs::is_empty(root_ + "/xdg")) << "no folder is created";
  }
}

TEST_F(StoreConfigToFileTest, ValidationFailureKeepsTheEarlierFile) {
  const std::string override = root_ + "/config.json";
  testsupport::writeFile(override, "earlier");
  TessaralWebDavUploaderConfig conf = validRecord();
  conf.MediaFolder = root_ + "/missing";

  EXPECT_EQ("stat " + root_ + "/missing: no such file or directory",
            testsupport::errorText(StoreConfigToFile(conf, override)));

  EXPECT_EQ("earlier", readFile(override));
}

TEST_F(StoreConfigToFileTest, UnpreparableFolderFailsAfterTheProbes) {
  env_.unset("XDG_CONFIG_HOME");
  fs::create_directories(root_ + "/home");

  EXPECT_EQ("mkdir " + root_ + "/home/.config/tessaral-uploader: no such file or directory",
            testsupport::errorText(StoreConfigToFile(validRecord(), "")));

  EXPECT_EQ(2u, instance_.requests().size());
  EXPECT_FALSE(fs::exists(root_ + "/home/.config"));
}

}  // namespace
}  // namespace configloader
