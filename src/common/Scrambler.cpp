/*
 * Turns a password into printable text and back by XORing its bytes with a key stream and packing
 * the result six bits to a character. Both directions seed a fresh generator from the key and then
 * draw one number per byte; XOR undoes itself, so the same EncryptDecrypt serves both. Encrypting
 * encodes after the XOR, decrypting decodes before it. The generator's state is all that links one
 * draw to the next, so seeding must come first and bytes must be handled in order.
 */
#include "common/Scrambler.h"

#include "common/Error.h"

#include <bit>
#include <stdexcept>

namespace pellora {
namespace {

constexpr std::int32_t kEncryptDecryptError = 500110;
constexpr std::int32_t kEncryptStringError = 500111;
constexpr std::int32_t kDecryptStringError = 500112;
constexpr std::size_t kNoCharacter = std::string_view::npos;

std::string ScramblerSource(ScramblerOwner owner, const char* procedure) {
    const std::string prefix = owner == ScramblerOwner::Server ? "Pellora.EXE, Utilities" : "PelloraConfig, ConfigUtils";
    return prefix + ", " + procedure;
}

// The caller's state moves on by the constant alone; the mixing works on the copy z.
std::uint64_t SplitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

char SixBitsToChar(unsigned value) { return kScrambleAlphabet[value & 63u]; }

// Inverse of SixBitsToChar: the position in the alphabet is the value.
unsigned CharToSixBits(char c) {
    const std::size_t index = kScrambleAlphabet.find(c);
    if (index == kNoCharacter) throw std::invalid_argument("The scrambled value holds a character that it cannot hold.");
    return static_cast<unsigned>(index);
}

}  // namespace

double KeystreamGenerator::Next() {
    // 53 random bits make every fraction exact in a double.
    return static_cast<double>(SplitMix64(state_) >> 11) * 0x1.0p-53;
}

// Drops the previous state entirely, so the result depends on the seed alone.
double KeystreamGenerator::ValueForSeed(double seed) {
    state_ = std::bit_cast<std::uint64_t>(seed);
    return Next();
}

// Takes the bits of the double, not its numeric value; a seed of 0.0 has no bits set and lands on
// the start state.
void KeystreamGenerator::Reseed(double seed) { state_ = std::bit_cast<std::uint64_t>(seed) ^ kStartState; }

void SeedKeystream(KeystreamGenerator& generator, std::string_view key) {
    generator.Reset();
    for (char c : key) {
        // Each draw depends on the characters before it, so their order matters. An empty key
        // leaves the start state.
        const double r = generator.Next();
        // The unsigned cast makes bytes above 127 count the same whether char is signed or not.
        const double seed = -(r * static_cast<double>(static_cast<unsigned char>(c)));
        generator.Reseed(generator.ValueForSeed(seed));
    }
}

void EncryptDecrypt(std::string& text, KeystreamGenerator& generator, ScramblerOwner owner) {
    try {
        for (char& c : text) {
            // Next stays below 1, so k runs from 0 to 255.
            const auto k = static_cast<unsigned>(generator.Next() * 256.0);
            c = static_cast<char>(static_cast<unsigned char>(c) ^ k);
        }
    } catch (const std::exception& e) {
        throw PelloraError(kEncryptDecryptError, ScramblerSource(owner, "EncryptDecrypt"), e.what());
    }
}

// Each byte's low six bits get a character, and the top two bits of up to three bytes share one
// more at the end of the group. "Man" (77, 97, 110) has low parts 13, 33, 46 and top parts 1, 1,
// 1, packed as 16 + 4 + 1 = 21, giving "NhuV". A last group of one or two bytes takes two or three
// characters.
std::string EncodeText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + (bytes.size() + 2) / 3);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned high = 0;
        for (std::size_t k = 0; k < 3 && i + k < bytes.size(); ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            out += SixBitsToChar(b & 63u);
            high |= (b >> 6) << (4 - 2 * k);
        }
        out += SixBitsToChar(high);
    }
    return out;
}

std::string DecodeText(std::string_view text) {
    // A group of one character carries no byte: no encoder writes it.
    if (text.size() % 4 == 1) throw std::invalid_argument("The scrambled value has a length that it cannot have.");
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const std::size_t groupLength = std::min<std::size_t>(4, text.size() - i);
        // The shared top bits come last in a group, even a short one, so they are read before the
        // bytes that need them.
        const unsigned high = CharToSixBits(text[i + groupLength - 1]);
        for (std::size_t k = 0; k + 1 < groupLength; ++k) {
            const unsigned low = CharToSixBits(text[i + k]);
            const unsigned top = (high >> (4 - 2 * k)) & 3u;
            out += static_cast<char>(static_cast<unsigned char>((top << 6) | low));
        }
    }
    return out;
}

std::string EncryptString(std::string_view plain, std::string_view key, ScramblerOwner owner) {
    try {
        KeystreamGenerator generator;
        SeedKeystream(generator, key);
        std::string bytes(plain);
        EncryptDecrypt(bytes, generator, owner);
        return EncodeText(bytes);
    } catch (const PelloraError& e) {
        throw PelloraError(kEncryptStringError, ScramblerSource(owner, "EncryptString"), e.Description());
    }
}

std::string DecryptString(std::string_view scrambled, std::string_view key, ScramblerOwner owner) {
    // Empty text encodes to empty text, so the key is not needed here.
    if (scrambled.empty()) return {};
    try {
        std::string bytes = DecodeText(scrambled);
        KeystreamGenerator generator;
        SeedKeystream(generator, key);
        EncryptDecrypt(bytes, generator, owner);
        return bytes;
    } catch (const PelloraError& e) {
        // Replaces the inner error's number and source with this procedure's own but keeps its
        // description.
        throw PelloraError(kDecryptStringError, ScramblerSource(owner, "DecryptString"), e.Description());
    } catch (const std::exception& e) {
        throw PelloraError(kDecryptStringError, ScramblerSource(owner, "DecryptString"), e.what());
    }
}

}  // namespace pellora
