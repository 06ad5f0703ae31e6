// Ed25519 signatures of catalogues. A signature file holds one base64 line;
// keys are PEM texts (public keys "PUBLIC KEY", private keys "PRIVATE KEY").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimrelay {

// True when one of the public keys made the signature over the message.
bool verifySignature(const std::string& message, const std::string& signatureText,
                     const std::vector<std::string>& publicKeys);
// The base64 signature line, or nothing when the key is no Ed25519 private key.
std::optional<std::string> signMessage(const std::string& message, const std::string& privateKey);

struct KeyPair {
    std::string privatePem, publicPem;
};
std::optional<KeyPair> generateKeyPair();

}  // namespace nimrelay
