/*
 * Builds the record a PelloraError carries and composes the source and description texts for it.
 */
#include "common/Error.h"

namespace pellora {

// The base class copies the description before record_ moves it away; the order matters.
PelloraError::PelloraError(std::int32_t number, std::string source, std::string description,
                           std::string details)
    : std::runtime_error(description),
      record_{number, std::move(source), std::move(description), std::move(details)} {}

// Steps accumulate in call order: "A" becomes "A, t:1", then "A, t:1, t:2". The text of what()
// stays unchanged.
void PelloraError::AppendStep(const std::string& stepMarker) {
    record_.Source += ", t:" + stepMarker;
}

std::string ServerSource(const std::string& className, const std::string& procedure) {
    return std::string(kServerSource) + className + ", " + procedure;
}

std::string WrapDescription(const std::string& ownSentence, const std::string& lowerDescription) {
    return ownSentence + "\r\nError: " + lowerDescription;
}

}  // namespace pellora
