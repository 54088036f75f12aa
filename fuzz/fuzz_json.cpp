// A request body of the HTTP interface, read as both endpoints read it.
#include "FuzzInput.h"

#include "server/http/ApiErrors.h"
#include "server/http/RequestJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    nlohmann::json object;
    try {
        object = pellora::ParseRequestObject(body);
    } catch (const pellora::ApiError&) {
        return 0;
    }
    try {
        pellora::ReadSendMailArguments(object);
    } catch (const pellora::ApiError&) {
    }
    try {
        pellora::ReadMailSendArguments(object);
    } catch (const pellora::ApiError&) {
    }
    return 0;
}
