/*
 * Turns a request body into typed argument records and writes answers as JSON text.
 * ParseRequestObject yields the object, and each reader passes it with its own field table to
 * ReadArguments. That matches each key to a row, and Assign picks the check and the conversion
 * from the type of the member pointer in the row. Input that fails a check leaves as an ApiError
 * with status 400, so the caller never gets a half-filled record.
 */
#include "server/http/RequestJson.h"

#include "server/http/ApiErrors.h"

#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

using nlohmann::json;

namespace pellora {
namespace {

constexpr int kStatusBadRequest = 400;
// Arguments are flat: an object holding strings, numbers, Booleans and one list.
constexpr int kMaxDepth = 3;

[[noreturn]] void BadRequest(const std::string& description) {
    throw ApiError(kStatusBadRequest, kApiErrorBadRequest, "ReadRequest", description);
}

// Lets one table hold pointers to members of five types. A type added here needs its own branch in
// Assign, whose last branch takes whatever remains as an integer.
template <typename Record>
using Member = std::variant<std::string Record::*, bool Record::*, std::int16_t Record::*, std::int32_t Record::*,
                            std::vector<std::string> Record::*>;

template <typename Record>
struct Field {
    const char* Name;
    Member<Record> Target;
};

std::string Kind(const json& value) { return value.type_name(); }

// Headers, SQL and file names would all end at a NUL ("\u0000" in JSON).
std::string ReadText(const std::string& name, const json& value) {
    // Callers check is_string first; on another kind of value, get would throw the library's own
    // type error instead of an ApiError.
    std::string text = value.get<std::string>();
    if (text.find('\0') != std::string::npos) BadRequest("Argument " + name + " must not contain a NUL character.");
    return text;
}

template <typename Integer>
Integer ReadInteger(const std::string& name, const json& value) {
    using Limits = std::numeric_limits<Integer>;
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // The library keeps non-negative literals as unsigned, and these are compared as such:
        // 18446744073709551615 read as int64_t would be -1 and pass the signed test. For
        // std::int16_t, 40000 is above 32767 and falls through to the error, as does 1.0, which is
        // stored as a floating-point number.
        if (value.is_number_unsigned() ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(Limits::max())
                                       : number >= Limits::min() && number <= Limits::max())
            return static_cast<Integer>(number);
    }
    BadRequest("Argument " + name + " must be a whole number from " + std::to_string(Limits::min()) + " to " +
               std::to_string(Limits::max()) + ", not " + (value.is_number() ? value.dump() : Kind(value)) + ".");
}

template <typename Record>
void Assign(Record& record, const Field<Record>& field, const json& value) {
    const std::string name = field.Name;
    // The lambda is compiled once for each pointer type in the variant; `if constexpr` drops the
    // branches whose assignment would not compile for that type.
    std::visit(
        [&](auto member) {
            using Type = std::remove_reference_t<decltype(record.*member)>;
            if constexpr (std::is_same_v<Type, std::string>) {
                if (!value.is_string()) BadRequest("Argument " + name + " must be a string, not " + Kind(value) + ".");
                record.*member = ReadText(name, value);
            } else if constexpr (std::is_same_v<Type, bool>) {
                if (!value.is_boolean()) BadRequest("Argument " + name + " must be true or false, not " + Kind(value) + ".");
                record.*member = value.get<bool>();
            } else if constexpr (std::is_same_v<Type, std::vector<std::string>>) {
                if (!value.is_array()) BadRequest("Argument " + name + " must be a list of strings.");
                for (const json& item : value) {
                    // Items are checked as they are appended, so ["a", 1] throws after "a" is
                    // stored. The record is still local to ReadArguments then and is discarded
                    // with it.
                    if (!item.is_string()) BadRequest("Argument " + name + " must be a list of strings.");
                    (record.*member).push_back(ReadText(name, item));
                }
            } else {
                record.*member = ReadInteger<Type>(name, value);
            }
        },
        field.Target);
}

template <typename Record, std::size_t N>
Record ReadArguments(const json& object, const Field<Record> (&fields)[N]) {
    // Members start from the record's own initialisers, and a null leaves them alone:
    // {"Importance": null} keeps the 1 of MailSendArguments.
    Record record;
    for (const auto& [name, value] : object.items()) {
        const Field<Record>* match = nullptr;
        for (const Field<Record>& field : fields)
            if (name == field.Name) match = &field;
        // Comes before the test for null, so a misspelt name is refused even when its value is
        // null. JsonText quotes and escapes the name for the message.
        if (!match) BadRequest("Unknown argument " + JsonText(name) + ". Argument names are case-sensitive.");
        if (!value.is_null()) Assign(record, *match, value);
    }
    return record;
}

using S = SendMailArguments;
// The name must equal the JSON key exactly, and the member's type decides which JSON values are
// accepted. A row that points to the wrong member of a fitting type still compiles.
const Field<S> kSendMailFields[] = {
    {"Recipients", &S::Recipients},
    {"Subject", &S::Subject},
    {"Message", &S::Message},
    {"SqlServer", &S::SqlServer},
    {"CopyRecipients", &S::CopyRecipients},
    {"BlindCopyRecipients", &S::BlindCopyRecipients},
    {"ReplyTo", &S::ReplyTo},
    {"Query", &S::Query},
    {"Attachments", &S::Attachments},
    {"AttachResults", &S::AttachResults},
    {"NoOutput", &S::NoOutput},
    {"NoHeader", &S::NoHeader},
    {"Width", &S::Width},
    {"Separator", &S::Separator},
    {"EchoError", &S::EchoError},
    {"DbUse", &S::DbUse},
    {"SetUser", &S::SetUser},
    {"Timeout", &S::Timeout},
    {"FromAddress", &S::FromAddress},
    {"MessageFormat", &S::MessageFormat},
    {"AttachmentFormat", &S::AttachmentFormat},
    {"Stylesheet", &S::Stylesheet},
    {"CallMode", &S::CallMode},
    {"PDFDefinition", &S::PDFDefinition},
    {"XLSDefinition", &S::XLSDefinition},
    {"DOCDefinition", &S::DOCDefinition},
    {"OnePerRecipient", &S::OnePerRecipient},
    {"ZipAttachments", &S::ZipAttachments},
    {"ZipDefinition", &S::ZipDefinition},
    {"Queue", &S::Queue},
    {"QueueDefinition", &S::QueueDefinition},
    {"CallingUser", &S::CallingUser},
    {"CallingDb", &S::CallingDb},
    {"SPID", &S::SPID},
    {"ContentPath", &S::ContentPath},
    {"ContentPathDefinition", &S::ContentPathDefinition},
    {"MergeFromQuery", &S::MergeFromQuery},
    {"MergeFromQueryDefinition", &S::MergeFromQueryDefinition},
    {"AnsiAttachment", &S::AnsiAttachment},
    {"Importance", &S::Importance},
    {"EmailWhenEmpty", &S::EmailWhenEmpty},
    {"ExceptionMode", &S::ExceptionMode},
};
// Stops the build when a row is added or dropped without changing the count. It does not compare
// the rows with the members of the record.
static_assert(std::size(kSendMailFields) == 42);

using M = MailSendArguments;
// InlineImages is the one row here that points to a vector, so it takes a JSON list; Attachments
// is a single string, and a list given for it is refused.
const Field<M> kMailSendFields[] = {
    {"Recipients", &M::Recipients},
    {"Subject", &M::Subject},
    {"Message", &M::Message},
    {"CopyRecipients", &M::CopyRecipients},
    {"BlindCopyRecipients", &M::BlindCopyRecipients},
    {"Attachments", &M::Attachments},
    {"FromAddress", &M::FromAddress},
    {"MailServer", &M::MailServer},
    {"MessageFormat", &M::MessageFormat},
    {"InlineImages", &M::InlineImages},
    {"OnePerRecipient", &M::OnePerRecipient},
    {"Importance", &M::Importance},
    {"ReplyTo", &M::ReplyTo},
    {"ExceptionMode", &M::ExceptionMode},
};

const Field<QueueEndpointArguments> kQueueFields[] = {
    {"BatchID", &QueueEndpointArguments::BatchID},
};

}  // namespace

json ParseRequestObject(std::string_view body) {
    json object;
    try {
        object = json::parse(body, [](int depth, json::parse_event_t, json&) {
            // The outer object comes at depth 0, a list in it at 1 and the strings of that list at
            // 2, so flat arguments pass. In {"a":[[[1]]]} the number comes at depth 4 and the
            // throw ends the parse there. The handler below takes only the library's exceptions,
            // so this error keeps its own text.
            if (depth > kMaxDepth) throw ApiError(kStatusBadRequest, kApiErrorBadRequest, "ReadRequest",
                                                  "The request body is nested too deeply.");
            return true;
        });
    } catch (const json::exception& e) {
        BadRequest(std::string("The request body is not valid JSON: ") + e.what());
    }
    // Bodies such as [1], "x" or null are valid JSON and get this far; ReadArguments relies on
    // having an object whose keys are argument names.
    if (!object.is_object()) BadRequest("The request body must be a JSON object of arguments by name.");
    return object;
}

SendMailArguments ReadSendMailArguments(const json& object) { return ReadArguments(object, kSendMailFields); }

MailSendArguments ReadMailSendArguments(const json& object) { return ReadArguments(object, kMailSendFields); }

QueueEndpointArguments ReadQueueArguments(const json& object) {
    QueueEndpointArguments arguments = ReadArguments(object, kQueueFields);
    // An absent argument, a null and "" all leave the string empty, so one test covers the three.
    if (arguments.BatchID.empty()) BadRequest("The argument BatchID is required.");
    return arguments;
}

// With the default handler, dump throws on bytes that are not UTF-8, and an answer reporting an
// error could then fail itself. The -1 keeps the text on one line.
std::string JsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A braced pair led by a string becomes an object member, so this is an object and not a nested
// list; no rows give {"rows":[]}.
std::string RowsAnswer(const std::vector<std::string>& rows) { return JsonText(json{{"rows", rows}}); }

std::string ErrorAnswer(const CustomError& error) {
    return JsonText(json{{"error",
                          {{"number", error.Number},
                           {"source", error.Source},
                           {"description", error.Description},
                           {"details", error.Details}}}});
}

}  // namespace pellora
