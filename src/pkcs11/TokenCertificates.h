// TokenCertificates: what a token offers to sign with. Its slots and tokens; its certificates with
// the facts a user chooses by (label, CKA_ID, subject, issuer, validity, key usage, whether the
// token holds the matching private key); and the choice of the certificate a signature uses, shared
// by the signers, the window and kelmsign.
//
// The functions work on the caller's TPKCS11 and own nothing. Failures throw what the token
// component throws, or Exception with the choice's messages below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkcs11/PKCS11Obj.h"

namespace kelm {

struct TTokenSlot {
  int32_t Index = 0;  // as TPKCS11 counts the slots that hold a token
  std::string Description;
  bool Initialized = false;  // a token that was never initialised cannot be opened
  std::string Label, Manufacturer, Model, Serial;
};

enum class TKeyPresence { unknown, present, absent };

struct TTokenCertificate {
  int32_t Index = -1;  // object index in the session the list was read from
  std::string Label;   // CKA_LABEL
  std::string Id;      // CKA_ID octets
  std::string Der;     // CKA_VALUE
  bool Decoded = false;
  std::string Subject, Issuer;      // RFC 4514
  std::string NotBefore, NotAfter;  // "2026-12-13 02:41:00 UTC"
  uint32_t KeyUsage = 0;            // the first octet of the keyUsage bits; 0 when absent
  // A private key with the same CKA_ID; only a logged-in session shows private objects.
  TKeyPresence PrivateKey = TKeyPresence::unknown;
};

// Which certificate the user named; both empty leaves the choice to ChooseTokenCertificate.
struct TTokenCertificateChoice {
  std::string Label;
  std::string Id;  // CKA_ID octets
};

// keyUsage bits of the first octet (RFC 5280 §4.2.1.3).
inline constexpr uint32_t kKeyUsageDigitalSignature = 0x80;
inline constexpr uint32_t kKeyUsageNonRepudiation = 0x40;

std::vector<TTokenSlot> ListTokenSlots(TPKCS11& Token);
// The certificates of the session's token, in object order. PrivateKey is present or absent when
// LoggedIn, unknown otherwise.
std::vector<TTokenCertificate> ListTokenCertificates(TPKCS11& Token, bool LoggedIn);

// A certificate a user signs with: its private key is on the token (or not known to be absent)
// and its key usage, when it has one, allows signatures (digitalSignature or nonRepudiation).
bool IsSigningCertificate(const TTokenCertificate& Cert);

// The certificate a signature uses. With a label or an identifier: the first certificate that
// matches what was given. Otherwise the first one with a private key and nonRepudiation (the
// usage of signatures on documents, ETSI EN 319 412-2 §4.3.2), else the first one with a private
// key, else the first certificate. Exception "No certificate in token" for an empty list,
// "No certificate on the token has the label "L"" (the ID 0A0B, or both), and "The token holds no
// private key for the certificate ..." when the one chosen is known to have none.
const TTokenCertificate& ChooseTokenCertificate(const std::vector<TTokenCertificate>& Certs,
                                                const TTokenCertificateChoice& Choice);

// "label" (ID 0A0B), subject — how messages and lists name a certificate.
std::string DescribeTokenCertificate(const TTokenCertificate& Cert);
// "digitalSignature, nonRepudiation"; "(none)" for 0.
std::string KeyUsageText(uint32_t KeyUsage);

}  // namespace kelm
