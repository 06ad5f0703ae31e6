// Ed25519 signatures of catalogues. A signature file holds one base64 line;
// keys are PEM texts (public keys "PUBLIC KEY", private keys "PRIVATE KEY").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimrelay {

// True when one of the public keys made the signature over the message; signer
// then tells which.
bool verifySignature(const std::string& message, const std::string& signatureText,
                     const std::vector<std::string>& publicKeys, size_t* signer = nullptr);
// The public keys of a PEM text, each as a PEM text of its own. Nothing unless
// the text holds at least one block and every block is an Ed25519 public key:
// a file is trusted whole or not at all.
std::optional<std::vector<std::string>> publicKeysOf(const std::string& pem);
// The SHA-256 of a public key's DER form, as hexadecimal; empty for no key.
std::string keyFingerprint(const std::string& publicPem);
// The base64 signature line, or nothing when the key is no Ed25519 private key.
std::optional<std::string> signMessage(const std::string& message, const std::string& privateKey);

struct KeyPair {
    std::string privatePem, publicPem;
};
std::optional<KeyPair> generateKeyPair();

}  // namespace nimrelay
