// Feeds arbitrary standard input to the request decoder and, when a response schema decodes,
// through the schema translation and the event writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvel/model_helper/model_helper.hpp"

namespace mh = orvel::model_helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto request = mh::decodeRequest(bytes);
    if (!request) return 0;
    if (request->responseSchema) {
        (void)mh::dynamicSchema(request->responseSchema->root, request->responseSchema->name, 0);
    }
    mh::Event event;
    event.type = "done";
    event.status = "available";
    event.text = request->input.message;
    event.requestID = request->requestID;
    (void)mh::encodeEvent(event);
    (void)mh::promptData(*request);
    return 0;
}
