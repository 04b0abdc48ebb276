/* The system suite's SKF client: an application of its own that loads the
 * installed libKoTokenCore with dlopen and, on the key of one serial number,
 * logs in, makes an SM2 key pair and a file, then signs and reads for a
 * number of rounds while the other front ends use the same key. Every
 * signature is checked with OpenSSL under the public key the key exported,
 * every read compared with what was written, and a text is enciphered and
 * deciphered under a session key the caller gives, checked against OpenSSL.
 *
 *   skf_system_client <library> <serial> <user PIN> <rounds> <SM4 key, hex>
 *                     <text> <FAT|GM> <device key, hex>
 *
 * It also authenticates to the device with its key first, as the model of
 * the key wants it: a FAT key takes the key, a GM key its own random number
 * enciphered under the key (SM4-ECB, by OpenSSL).
 *
 * Prints one line a step and a closing line with the operations per second;
 * exits 1 at the first wrong result. */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "skf_client.h"

static SkfApi *f;

#define CHECK(what, call)                                                                          \
    do {                                                                                           \
        ULONG rv_ = (call);                                                                        \
        if (rv_ != SAR_OK) {                                                                       \
            printf("FAILED: %s: %08X\n", what, (unsigned)rv_);                                     \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The device whose serial number is the given one, connected. */
static DEVHANDLE ConnectSerial(const char *serial)
{
    ULONG size = 0;
    if (f->EnumDev(TRUE, NULL, &size) != SAR_OK || size == 0)
        return NULL;
    char *names = calloc(1, size + 1);
    DEVHANDLE found = NULL;
    if (names && f->EnumDev(TRUE, names, &size) == SAR_OK) {
        for (char *n = names; *n && !found; n += strlen(n) + 1) {
            DEVHANDLE h = NULL;
            DEVINFO info;
            if (f->ConnectDev(n, &h) != SAR_OK)
                continue;
            if (f->GetDevInfo(h, &info) == SAR_OK &&
                strncmp(info.SerialNumber, serial, sizeof info.SerialNumber) == 0)
                found = h;
            else
                f->DisConnectDev(h);
        }
    }
    free(names);
    return found;
}

/* The exported SM2 public key as an OpenSSL key. */
static EVP_PKEY *Sm2Public(const ECCPUBLICKEYBLOB *blob)
{
    unsigned char point[65];
    point[0] = 4;
    memcpy(point + 1, blob->XCoordinate + 32, 32);
    memcpy(point + 33, blob->YCoordinate + 32, 32);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL);
    EVP_PKEY *key = NULL;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = NULL;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

/* r and s of the blob (32-byte values right-aligned in 64) over the digest
 * taken as e, checked by OpenSSL. */
static int Verifies(EVP_PKEY *key, const unsigned char *digest, const ECCSIGNATUREBLOB *sig)
{
    ECDSA_SIG *s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig->r + 32, 32, NULL), BN_bin2bn(sig->s + 32, 32, NULL));
    unsigned char *der = NULL;
    const int derLen = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, NULL);
    const int ok = ctx && derLen > 0 && EVP_PKEY_verify_init(ctx) == 1 &&
                   EVP_PKEY_verify(ctx, der, (size_t)derLen, digest, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

/* SM4-ECB with PKCS#7 padding by OpenSSL: the length written. */
static int Sm4Ecb(const unsigned char key[16], const unsigned char *in, int len, unsigned char *out)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0, last = 0;
    const int ok = c && EVP_EncryptInit_ex(c, EVP_sm4_ecb(), NULL, key, NULL) == 1 &&
                   EVP_EncryptUpdate(c, out, &n, in, len) == 1 &&
                   EVP_EncryptFinal_ex(c, out + n, &last) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok ? n + last : -1;
}

static void FromHex(const char *hex, unsigned char *out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        sscanf(hex + 2 * i, "%2hhx", &out[i]);
}

/* A GM key's proof: its own random number enciphered under the key. */
static int GmDeviceAuth(DEVHANDLE dev, const unsigned char key[16])
{
    unsigned char challenge[16] = {0}, proof[16];
    CHECK("a random number of the key", f->GenRandom(dev, challenge, 8));
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    const int ok = c && EVP_EncryptInit_ex(c, EVP_sm4_ecb(), NULL, key, NULL) == 1 &&
                   EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                   EVP_EncryptUpdate(c, proof, &n, challenge, 16) == 1 && n == 16;
    EVP_CIPHER_CTX_free(c);
    if (!ok) {
        printf("FAILED: OpenSSL SM4\n");
        return 1;
    }
    CHECK("device authentication", f->DevAuth(dev, proof, 16));
    return 0;
}

static int DeviceAuth(DEVHANDLE dev, int gm, const unsigned char key[16])
{
    if (!gm) {
        unsigned char proof[16];
        memcpy(proof, key, 16);
        CHECK("device authentication", f->DevAuth(dev, proof, 16));
        return 0;
    }
    /* The random number and the proof under one hold of the key, as an
     * application sharing the key must: another process's command in
     * between (a PIN check asks the card for a random number too) would
     * replace the number the card compares the proof with. */
    CHECK("the key held", f->LockDev(dev, 30000));
    const int rc = GmDeviceAuth(dev, key);
    f->UnlockDev(dev);
    return rc;
}

/* The text through the session key, there and back, on the key. */
static int SessionKeyRound(HANDLE key, const unsigned char sm4[16], const char *text)
{
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    param.PaddingType = 1;
    const ULONG len = (ULONG)strlen(text);
    unsigned char sealed[512], want[512], opened[512];
    ULONG sealedLen = sizeof sealed, openedLen = sizeof opened;
    CHECK("start enciphering", f->EncryptInit(key, param));
    CHECK("encipher", f->Encrypt(key, (BYTE *)text, len, sealed, &sealedLen));
    const int wantLen = Sm4Ecb(sm4, (const unsigned char *)text, (int)len, want);
    if (wantLen < 0 || sealedLen != (ULONG)wantLen || memcmp(sealed, want, sealedLen) != 0) {
        printf("FAILED: the key enciphers differently from OpenSSL\n");
        return 1;
    }
    CHECK("start deciphering", f->DecryptInit(key, param));
    CHECK("decipher", f->Decrypt(key, sealed, sealedLen, opened, &openedLen));
    if (openedLen != len || memcmp(opened, text, len) != 0) {
        printf("FAILED: the deciphered text differs\n");
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 9 || strlen(argv[5]) != 32 || strlen(argv[6]) > 400 || strlen(argv[8]) != 32) {
        fprintf(stderr,
                "usage: %s <library> <serial> <user PIN> <rounds> <SM4 key, hex> <text> "
                "<FAT|GM> <device key, hex>\n",
                argv[0]);
        return 2;
    }
    unsigned char sm4[16], devKey[16];
    FromHex(argv[5], sm4, sizeof sm4);
    FromHex(argv[8], devKey, sizeof devKey);
    const char *serial = argv[2];
    const int rounds = atoi(argv[4]);
    SkfClient client;
    if (SkfClientLoad(&client, argv[1]) != 0) {
        printf("FAILED: load: %s\n", client.error);
        return 1;
    }
    f = &client.api;
    DEVHANDLE dev = ConnectSerial(serial);
    if (!dev) {
        printf("FAILED: no device of serial %s\n", serial);
        return 1;
    }
    if (DeviceAuth(dev, strcmp(argv[7], "GM") == 0, devKey) != 0)
        return 1;
    ULONG size = 0;
    CHECK("list the applications", f->EnumApplication(dev, NULL, &size));
    char *apps = calloc(1, size + 1);
    CHECK("list the applications", f->EnumApplication(dev, apps, &size));
    HAPPLICATION app = NULL;
    CHECK("open the first application", f->OpenApplication(dev, apps, &app));
    free(apps);
    ULONG retry = 0;
    CHECK("verify the user PIN", f->VerifyPIN(app, USER_TYPE, argv[3], &retry));
    printf("ok: %s: logged in\n", serial);

    HCONTAINER cnt = NULL;
    char cntName[] = "SysSkf";
    if (f->OpenContainer(app, cntName, &cnt) != SAR_OK)
        CHECK("create the container", f->CreateContainer(app, cntName, &cnt));
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    CHECK("make an SM2 key pair", f->GenECCKeyPair(cnt, SGD_SM2_1, &pub));
    ECCPUBLICKEYBLOB exported;
    ULONG pubLen = sizeof exported;
    CHECK("export the public key", f->ExportPublicKey(cnt, TRUE, (BYTE *)&exported, &pubLen));
    if (pubLen != sizeof exported || memcmp(&exported, &pub, sizeof pub) != 0) {
        printf("FAILED: the exported public key is not the one made\n");
        return 1;
    }
    EVP_PKEY *key = Sm2Public(&pub);
    if (!key) {
        printf("FAILED: OpenSSL does not take the public key\n");
        return 1;
    }

    char fileName[] = "SYSFILE";
    unsigned char content[700];
    RAND_bytes(content, sizeof content);
    f->DeleteFile(app, fileName);
    CHECK("create the file",
          f->CreateFile(app, fileName, sizeof content, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
    CHECK("write the file", f->WriteFile(app, fileName, 0, content, sizeof content));
    HANDLE session = NULL;
    CHECK("set the session key", f->SetSymmKey(dev, sm4, 0x401 /* SM4-ECB */, &session));
    printf("ok: %s: key pair, file and session key made\n", serial);

    const double start = Now();
    int ops = 0;
    for (int round = 0; round < rounds; ++round) {
        unsigned char digest[32];
        RAND_bytes(digest, sizeof digest);
        ECCSIGNATUREBLOB sig;
        CHECK("sign", f->ECCSignData(cnt, digest, sizeof digest, &sig));
        if (!Verifies(key, digest, &sig)) {
            printf("FAILED: round %d: the signature does not verify\n", round);
            return 1;
        }
        /* The file in two reads at an offset, as readers of a store do. */
        unsigned char back[sizeof content];
        ULONG n1 = 300, n2 = sizeof content - 300;
        CHECK("read the file", f->ReadFile(app, fileName, 0, 300, back, &n1));
        CHECK("read the file", f->ReadFile(app, fileName, 300, n2, back + 300, &n2));
        if (n1 != 300 || n2 != sizeof content - 300 || memcmp(back, content, sizeof back) != 0) {
            printf("FAILED: round %d: the file reads back different\n", round);
            return 1;
        }
        if (SessionKeyRound(session, sm4, argv[6]) != 0)
            return 1;
        ops += 5;
    }
    const double took = Now() - start;
    EVP_PKEY_free(key);
    f->CloseHandle(session);
    f->DeleteFile(app, fileName);
    f->CloseContainer(cnt);
    f->CloseApplication(app);
    f->DisConnectDev(dev);
    printf("ok: %s: %d rounds, %d operations, %.1f operations/s\n", serial, rounds, ops,
           took > 0 ? ops / took : 0.0);
    return 0;
}
