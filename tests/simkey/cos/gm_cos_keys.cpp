// "gm" card OS: containers, certificates, objects, key pairs, signing,
// decryption, session keys, symmetric streams, digest and SM2 agreement.
#include "gm_cos.h"

namespace simkey::gm {

CardAnswer GmCos::Containers(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::Certificates(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::Objects(uint8_t, const Bytes &) { return Sw(0x6D00); }
CardAnswer GmCos::KeyGen(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::KeyGenVendor(const Bytes &) { return Sw(0x6D00); }
CardAnswer GmCos::ExportPublic(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::ImportRsa(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::ImportEcc(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::ImportEnveloped(const Bytes &) { return Sw(0x6D00); }
CardAnswer GmCos::RsaSign(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::EccSign(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::PrivateOp(const Bytes &) { return Sw(0x6D00); }
CardAnswer GmCos::ExtVerify(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::ExtEccEncrypt(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::SessionKeys(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::ImportSessionVendor(const Bytes &) { return Sw(0x6D00); }
CardAnswer GmCos::Streams(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::Digest(const Apdu &) { return Sw(0x6D00); }
CardAnswer GmCos::Agreement(const Apdu &) { return Sw(0x6D00); }

} // namespace simkey::gm
