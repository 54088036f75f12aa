// Password scrambling of the settings file, shared by the server and the
// configuration program. Scrambled text keeps the XORed bytes of a password,
// three bytes in four printable characters, so the file stays plain text.
//
// The key stream: SplitMix64 (Steele, Lea and Flood; public domain reference by
// Vigna) from a fixed start state, seeded by the characters of the key. It uses
// only 64-bit integer arithmetic and exact IEEE-754 doubles, so every machine
// and compiler produces the same stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellora {

// Whose name a scrambler failure carries: the server's or the configuration program's.
enum class ScramblerOwner { Server, Config };

// The 64 characters that carry six bits each: printable, and none of them
// "=", ";", "[" or a line break, so a scrambled value never upsets the file.
inline constexpr std::string_view kScrambleAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

class KeystreamGenerator {
public:
    static constexpr std::uint64_t kStartState = 0x50656C6C6F726121ULL;  // "Pellora!"

    void Reset() { state_ = kStartState; }
    // A fraction from 0 up to 1.
    double Next();
    // The generator's first output for `seed` used as a new seed.
    double ValueForSeed(double seed);
    void Reseed(double seed);

private:
    std::uint64_t state_ = kStartState;
};

void SeedKeystream(KeystreamGenerator& generator, std::string_view key);

// XORs every byte with the key stream that follows the seeding.
void EncryptDecrypt(std::string& text, KeystreamGenerator& generator,
                    ScramblerOwner owner = ScramblerOwner::Server);

std::string EncodeText(std::string_view bytes);
// Throws std::invalid_argument when the text is not of the encoded form.
std::string DecodeText(std::string_view text);

std::string EncryptString(std::string_view plain, std::string_view key,
                          ScramblerOwner owner = ScramblerOwner::Config);
std::string DecryptString(std::string_view scrambled, std::string_view key,
                          ScramblerOwner owner = ScramblerOwner::Server);

}  // namespace pellora
