// encodeConfig writes valid, compact JSON that reads back to the record's
// values, with each byte that is not valid UTF-8 read back as U+FFFD, and it
// never writes "<", ">", "&", U+2028 or U+2029 as they are; so does
// appendJsonString for the whole input as one text.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "configloader/configloader.h"
#include "configloader/json_writer.h"
#include "json_writer_checks.h"

namespace {

constexpr std::size_t kMaxSettings = 8;

configloader::TessaralWebDavUploaderConfig recordFrom(FuzzedDataProvider& provider) {
  configloader::TessaralWebDavUploaderConfig conf;
  conf.InstanceLink = provider.ConsumeRandomLengthString();
  conf.Username = provider.ConsumeRandomLengthString();
  conf.Mail = provider.ConsumeRandomLengthString();
  conf.WebDavAuthToken = provider.ConsumeRandomLengthString();
  conf.InstitutionId = provider.ConsumeIntegral<std::int64_t>();
  conf.Parser = provider.ConsumeRandomLengthString();
  conf.MetadataFolder = provider.ConsumeRandomLengthString();
  conf.MediaFolder = provider.ConsumeRandomLengthString();
  conf.PublishOnImport = provider.ConsumeBool();
  if (provider.ConsumeBool()) {
    std::map<std::string, std::string> settings;
    const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, kMaxSettings);
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = provider.ConsumeRandomLengthString();
      settings[std::move(name)] = provider.ConsumeRandomLengthString();
    }
    conf.Settings = std::move(settings);
  }
  return conf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  FuzzedDataProvider provider(data, size);
  const configloader::TessaralWebDavUploaderConfig conf = recordFrom(provider);
  const std::string json = configloader::encodeConfig(conf);
  // The string writer alone, on the whole input as one text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string literal;
  configloader::appendJsonString(literal, text);
  jsonwritercheck::requireOutputs(conf, json, text, literal);
  return 0;
}
