// Feeds JSON texts to both readers of a Request: the control channel's (pairs as they came, the tag
// maybe an index) and the page's (normalised objects, or the array form). Whatever either reader
// accepts must be written in one compact line that both readers read back as the same request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "ipc/request.h"
#include "json/json.h"

namespace {

// A request that was read once must survive being written and read again, on both routes.
void check_written_form(const ipc::Request& request) {
  const std::string text = request.to_json();
  fuzz::check(text.find_first_of("\n\r\t") == std::string::npos, "a written request is one compact line", "",
              text);
  auto value = json::parse(text);
  if (!value) fuzz::broken("a written request is JSON", text, value.error());
  fuzz::check(value->is_object(), "a written request is an object", "", text);

  auto channel = ipc::Request::deserialize(value->as_object());
  if (!channel) fuzz::broken("the channel reads a written request", text, channel.error());
  fuzz::check(*channel == request, "the channel reads a written request as it was", text, channel->to_json());

  auto page = ipc::Request::from_page(*value);
  if (!page) fuzz::broken("the page reads a written request", text, page.error());
  fuzz::check(*page == request, "the page reads a written request as it was", text, page->to_json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value) return 0;

  if (value->is_object()) {
    auto channel = ipc::Request::deserialize(value->as_object(), "token");
    if (channel) check_written_form(*channel);
  }

  auto page = ipc::Request::from_page(*value);
  if (page) check_written_form(*page);

  // The page's framework hands over values that are already normalised; normalising again must not
  // change what the page reads.
  auto normalised = ipc::Request::from_page(ipc::normalize_page_value(*value));
  fuzz::check(normalised.ok() == page.ok(), "a normalised value reads like the value it came from");
  if (page) fuzz::check(*normalised == *page, "a normalised value reads as the same request");
  else fuzz::check(normalised.error() == page.error(), "a normalised value fails the same way", page.error(),
                   normalised.error());
  return 0;
}
