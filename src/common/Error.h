// The one failure type of Pellora. Every layer raises or records a number, a
// source and a description (and sometimes details); callers and log readers
// match on these texts, so they are kept exactly as the system defines them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellora {

// Prefix of every source raised inside the server.
inline constexpr const char* kServerSource = "Pellora.EXE, ";

// A failure of the platform that carries no number of its own.
inline constexpr std::int32_t kErrorUnexpected = 50603;

// The failure record of the classes that report instead of raising (Mail, MSSQL).
struct CustomError {
    std::int32_t Number = 0;
    std::string Source;
    std::string Description;
    std::string Details;

    bool IsSet() const { return Number != 0; }
    void Clear() { *this = CustomError{}; }
};

class PelloraError : public std::runtime_error {
public:
    PelloraError(std::int32_t number, std::string source, std::string description,
                 std::string details = {});

    std::int32_t Number() const { return record_.Number; }
    const std::string& Source() const { return record_.Source; }
    const std::string& Description() const { return record_.Description; }
    const std::string& Details() const { return record_.Details; }
    const CustomError& Record() const { return record_; }

    // Appends ", t:" + step marker to the source, as Message and Queue do for
    // every failure that leaves them.
    void AppendStep(const std::string& stepMarker);

private:
    CustomError record_;
};

// "Pellora.EXE, " + class + ", " + procedure.
std::string ServerSource(const std::string& className, const std::string& procedure);

// Own sentence, CR LF, "Error: " and the lower description.
std::string WrapDescription(const std::string& ownSentence, const std::string& lowerDescription);

}  // namespace pellora
