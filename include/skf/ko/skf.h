/* The GM/T 0016 ("SKF") interface of libKoTokenCore as an outside
 * application sees it: the standard's types, records and codes, the
 * algorithm identifiers of GM/T 0006 that the interface speaks, and the 99
 * functions the library exports (the standard's and this product's
 * extensions, SKF_Ex_*).
 *
 * Widths: ULONG, DWORD, UINT32 and BOOL are 32 bits, BYTE 8 bits; the
 * handles are pointer-sized. Records are packed as the standard lays them
 * out; DEVINFO_P0 is the naturally aligned form of DEVINFO. */
#ifndef KO_SKF_H
#define KO_SKF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library marks its definitions for export; applications leave it empty. */
#ifndef SKF_EXPORT
#define SKF_EXPORT
#endif
#define DEVAPI

/* Fixed-width types from stdint.h underlie the integer names, so a record has the same field sizes
   on every compiler and both sides of the library boundary agree on them. */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
/* A BOOL takes four bytes. An output such as pbDefaultPin therefore needs a real BOOL behind it; a
   one-byte C++ bool would be overrun. */
typedef INT32 BOOL;
typedef UINT8 BYTE;
typedef char CHAR;
typedef INT16 SHORT;
typedef UINT16 USHORT;
typedef INT32 LONG;
/* This must not become unsigned long, which has 64 bits on 64-bit Linux and macOS. The eight ULONG
   fields of DEVINFO would then grow by 32 bytes, from 294 to 326. */
typedef UINT32 ULONG;
typedef UINT32 UINT;
typedef UINT16 WORD;
typedef UINT32 DWORD;
typedef UINT32 FLAGS;
/* The pointed-to text is not const, even for names and PINs that are inputs, so C++ callers need a
   char array or a cast to pass a literal. */
typedef CHAR *LPSTR;
/* The handle kinds below are all aliases of void *, so the compiler accepts an application handle
   where a container or key handle is meant. Telling them apart is up to the caller and the called
   function. */
typedef void *HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
/* TRUE and FALSE are guarded because platform headers often define them too; whichever definition
   comes first stays. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Algorithm identifiers (GM/T 0006) ---- */
#define SGD_SM1_ECB 0x00000101u
/* For the three ciphers the second byte selects the algorithm (1, 2 or 4) and the low byte has one
   bit for the mode: 01 ECB, 02 CBC, 04 CFB, 08 OFB, 10 MAC. SGD_SMS4_CBC is thus 0x400 + 0x02 =
   0x402, and id & 0xFF yields the mode. */
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM1_CFB 0x00000104u
#define SGD_SM1_OFB 0x00000108u
#define SGD_SM1_MAC 0x00000110u
#define SGD_SSF33_ECB 0x00000201u
#define SGD_SSF33_CBC 0x00000202u
#define SGD_SSF33_CFB 0x00000204u
#define SGD_SSF33_OFB 0x00000208u
#define SGD_SSF33_MAC 0x00000210u
/* SMS4 is the earlier name of the cipher now called SM4. */
#define SGD_SMS4_ECB 0x00000401u
#define SGD_SMS4_CBC 0x00000402u
#define SGD_SMS4_CFB 0x00000404u
#define SGD_SMS4_OFB 0x00000408u
#define SGD_SMS4_MAC 0x00000410u
#define SGD_RSA 0x00010000u
/* The three SM2 uses share 0x00020000 and differ in one bit of the second byte, so code that
   accepts any SM2 use has to mask that byte off, while code for one use compares the full value. */
#define SGD_SM2_1 0x00020100u /* signature */
#define SGD_SM2_2 0x00020200u /* key exchange */
#define SGD_SM2_3 0x00020400u /* encryption */
/* The digest identifiers reuse the low bits that mark a mode in the cipher identifiers: SGD_SM3 is
   1, as is the ECB bit. Compare the whole value, since a test of the low byte cannot tell a digest
   from a cipher. */
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

/* ---- Sizes ---- */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
/* These limits count bits, unlike the RSA limits above, which count bytes: 512 bits are the 64
   bytes of a coordinate. The records spell out 64, so changing this macro does not resize them. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
/* BLOCKCIPHERPARAM takes its IV size from this macro. Lowering it to 16 would shrink that record
   from 44 to 28 bytes and stop the build at the size check. */
#define MAX_IV_LEN 32

/* ---- PIN types, access rights, device states and events ---- */
#define ADMIN_TYPE 0u
#define USER_TYPE 1u
/* The rights are bit masks for reading, writing and creating files. Administrator and user are
   separate bits, so 0x11 admits both, and 0xFF includes both of them; zero admits nobody. */
#define SECURE_NEVER_ACCOUNT 0x00000000u
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu
#define DEV_ABSENT_STATE 0x00000000u
#define DEV_PRESENT_STATE 0x00000001u
/* Events and states are separate number sets that overlap: 1 is an insertion here but presence in
   DEV_PRESENT_STATE. Compare the value from SKF_WaitForDevEvent with these two and the one from
   SKF_GetDevState with the state constants. */
#define DEV_EVENT_INSERTED 1u
#define DEV_EVENT_REMOVED 2u

/* ---- Results ---- */
#define SAR_OK 0x00000000u
/* The standard's errors run without a gap from 0x0A000001 to 0x0A000032, and success is plain
   zero. Test for failure with != SAR_OK rather than by sign, because the codes are positive even
   as signed 32-bit numbers. */
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
/* The spelling of this name and the next is part of the interface that applications compile
   against; correcting it would break their source. */
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u
/* This product's: a well-formed name of a key that is not plugged in
 * (SKF_ConnectDev), and a signature that does not verify (SKF_ExtECCVerify). */
#define SAR_KO_DEVICE_NOT_PRESENT 0x0A10000Du
/* Both product codes have bit 0x00100000 set, which keeps them clear of the standard's range. Code
   that looks at the low 16 bits alone would take this one for SAR_INDATALENERR (0x0010) and the
   one above for SAR_OBJERR (0x000D). */
#define SAR_KO_SIGNATURE_INVALID 0x0A100010u

/* ---- Records ---- */
#pragma pack(push, 1)
typedef struct Struct_Version {
    /* Two single bytes have alignment 1, so this record has the same size and adds no padding of
       its own in both forms of the device information. */
    BYTE major;
    BYTE minor;
} VERSION;

/* The standard's device information (packed, 294 bytes). */
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    /* The fields before this one take 2 + 64 + 64 + 32 + 32 + 2 + 2 = 198 bytes, so packing puts
       this ULONG at offset 198, which is not a multiple of four. Read such fields through the
       record; a plain ULONG pointer to one may fault on strict-alignment processors. Eight ULONGs
       and 64 reserved bytes then give 198 + 32 + 64 = 294. */
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;
#pragma pack(pop)

/* The same fields naturally aligned (296 bytes), for SKF_GetDevInfoP0. */
typedef struct Struct_DEVINFO_P0 {
    /* The first 198 bytes match DEVINFO exactly and everything after them lies two bytes later.
       Convert between the two field by field, because a single memcpy would shift the numbers. */
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    /* Natural alignment leaves two padding bytes at 198 and moves this field to 200. The numbers
       end at 232 and the reserved bytes at 296, a multiple of four, so no tail padding follows. */
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO_P0, *PDEVINFO_P0;

#pragma pack(push, 1)
/* The token model's headers define these same records under the same
 * guards, so either may come first. */
#ifndef KO_GM0016_RECORDS
#define KO_GM0016_RECORDS
/* The packed size is 32 + 3 * 4 = 44. ReadRights and WriteRights hold SECURE_* masks like those
   given to SKF_CreateFile. */
typedef struct FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE;

/* BitLen tells how much of each 64-byte coordinate counts: a 256-bit SM2 key needs 32 of the 64
   bytes. The record keeps its 132 bytes whatever the curve size. */
typedef struct ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
} ECCPUBLICKEYBLOB;

/* Cipher runs on for CipherLen bytes in the caller's room. */
typedef struct ECCCIPHERBLOB {
    /* The fixed part before Cipher is 64 + 64 + 32 + 4 = 164 bytes, so a ciphertext of n bytes
       needs 164 + n. A wrapped 16-byte key takes 180 bytes, while sizeof gives 165 and covers one
       cipher byte; allocate by the formula, not by sizeof. */
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB;

/* Carries an ECC key pair for import: the private key is encrypted under a symmetric key, and that
   symmetric key is wrapped for the container in ECCCipherBlob. */
typedef struct ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    /* This has to stay the last field, since its Cipher bytes run past the end of the record. It
       starts at 12 + 64 + 132 = 208, so with a wrapped 16-byte key the whole blob needs 208 + 180
       = 388 bytes. */
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB;
#endif

#ifndef KO_GM0016_KEY_BLOBS
#define KO_GM0016_KEY_BLOBS
/* Modulus has room for 2048 bits. BitLen gives the real size, so a 1024-bit key uses 128 of the
   256 bytes. The size is 4 + 4 + 256 + 4 = 268. */
typedef struct RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[256];
    BYTE PublicExponent[4];
} RSAPUBLICKEYBLOB;

/* The first four fields repeat RSAPUBLICKEYBLOB, so the first 268 bytes lie exactly as in the
   public record. The private exponent and the five 128-byte values for the Chinese remainder
   method, each half a modulus long, add 256 + 640 to make 1164. The record holds the key in the
   clear, so its owner should wipe it after use. */
typedef struct RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[256];
    BYTE PublicExponent[4];
    BYTE PrivateExponent[256];
    BYTE Prime1[128];
    BYTE Prime2[128];
    BYTE Prime1Exponent[128];
    BYTE Prime2Exponent[128];
    BYTE Coefficient[128];
} RSAPRIVATEKEYBLOB;

/* Holds a bare private scalar without its public point; a caller that also needs the point must
   keep an ECCPUBLICKEYBLOB beside it. Wipe it after use like the RSA private record. */
typedef struct ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[64];
} ECCPRIVATEKEYBLOB;
#endif

/* There is no length field: r and s each occupy a fixed 64 bytes whatever the curve, so the curve
   size has to come from the public key. This is not the DER form found in certificates, which
   needs a conversion. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[64];
    BYTE s[64];
} ECCSIGNATUREBLOB;

/* SKF_EncryptInit and SKF_DecryptInit take this record by value and SKF_MacInit by pointer. A
   change of size therefore alters the calling convention of the first two, and applications would
   have to be rebuilt. IVLen gives the used part of IV. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM;
#pragma pack(pop)

/* Const in front of one of these pointer names makes the pointer constant, not the record. Write
   const RSAPUBLICKEYBLOB * when the contents must not change. */
typedef RSAPUBLICKEYBLOB *PRSAPUBLICKEYBLOB;
typedef RSAPRIVATEKEYBLOB *PRSAPRIVATEKEYBLOB;
typedef ECCPUBLICKEYBLOB *PECCPUBLICKEYBLOB;
typedef ECCPRIVATEKEYBLOB *PECCPRIVATEKEYBLOB;
typedef ECCCIPHERBLOB *PECCCIPHERBLOB;
typedef ECCSIGNATUREBLOB *PECCSIGNATUREBLOB;
typedef ENVELOPEDKEYBLOB *PENVELOPEDKEYBLOB;
typedef BLOCKCIPHERPARAM *PBLOCKCIPHERPARAM;
typedef FILEATTRIBUTE *PFILEATTRIBUTE;

#if defined(__cplusplus)
/* These checks stand outside the record guards, so they also cover definitions that another header
   supplied first. ECCCIPHERBLOB and ENVELOPEDKEYBLOB, with their open-ended tail, are not among
   them; work out their layout by hand when touching them. */
static_assert(sizeof(DEVINFO) == 294, "DEVINFO");
static_assert(sizeof(DEVINFO_P0) == 296, "DEVINFO_P0");
static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE");
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB");
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB");
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB");
static_assert(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
/* C11 builds check three of the records and older C compilers none, so compile the header as C++
   too after changing a layout. */
_Static_assert(sizeof(DEVINFO) == 294, "DEVINFO");
_Static_assert(sizeof(DEVINFO_P0) == 296, "DEVINFO_P0");
_Static_assert(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM");
#endif

/* ---- Devices ---- */
SKF_EXPORT ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
/* Waiting blocks the calling thread, so the cancel has to come from another one. It takes no
   handle or name to say which wait is meant. */
SKF_EXPORT ULONG DEVAPI SKF_CancelWaitForDevEvent(void);
/* The list is a run of NUL-terminated names closed by one more NUL: "K1" and "K2" take 3 + 3 + 1 =
   7 bytes. Call first with a null list to learn the size in *pulSize. The enumerations of
   applications, files and containers return the same form. */
SKF_EXPORT ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
/* A name from SKF_EnumDev leads to the device handle, from which applications and then containers
   are opened. Release them in the reverse order, ending with SKF_DisConnectDev. */
SKF_EXPORT ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
SKF_EXPORT ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);
/* Takes a name instead of a handle, so the state can be asked before connecting. */
SKF_EXPORT ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
SKF_EXPORT ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
SKF_EXPORT ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
SKF_EXPORT ULONG DEVAPI SKF_GetDevInfoP0(DEVHANDLE hDev, DEVINFO_P0 *pDevInfo);
/* The timeout is in milliseconds. Each successful lock needs an SKF_UnlockDev on the error paths
   too, or other users of the device stay shut out. */
SKF_EXPORT ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_EXPORT ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);
SKF_EXPORT ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen,
                                     BYTE *pbData, ULONG *pulDataLen);
SKF_EXPORT ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);

/* ---- Access control ---- */
SKF_EXPORT ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
/* There is no parameter for the old key, so the right to change it rests on an earlier
   SKF_DevAuth. The SKF_Ex_ form below takes the old key in the call itself. */
SKF_EXPORT ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
SKF_EXPORT ULONG DEVAPI SKF_Ex_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbOldKey, ULONG ulOldKeyLen,
                                                BYTE *pbNewKey, ULONG ulNewKeyLen);
SKF_EXPORT ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                       ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount,
                                       BOOL *pbDefaultPin);
/* A successful check logs the user in to this application, and the later calls that need the PIN
   build on that state until SKF_ClearSecureState. *pulRetryCount reports the tries left after a
   wrong PIN. */
SKF_EXPORT ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                      ULONG *pulRetryCount);
SKF_EXPORT ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                      LPSTR szNewPin, ULONG *pulRetryCount);
/* The administrator's PIN authorises the call and the user's PIN is replaced, so there is no PIN
   type to pass; the retry count concerns the administrator's PIN. */
SKF_EXPORT ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                       LPSTR szNewUserPIN, ULONG *pulRetryCount);
SKF_EXPORT ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* ---- Applications and files ---- */
SKF_EXPORT ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                              DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                              DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                              HAPPLICATION *phApplication);
SKF_EXPORT ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
SKF_EXPORT ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_EXPORT ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                            HAPPLICATION *phApplication);
/* Ends the use of the handle and leaves the application on the device. SKF_DeleteApplication,
   which goes by device and name, is the one that removes it. */
SKF_EXPORT ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);
SKF_EXPORT ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                       ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights);
SKF_EXPORT ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_EXPORT ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
SKF_EXPORT ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                        FILEATTRIBUTE *pFileInfo);
/* ulSize is the amount wanted and *pulOutLen reports the amount delivered; use the latter when
   handling the data. */
SKF_EXPORT ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                     ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen);
SKF_EXPORT ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                      BYTE *pbData, ULONG ulSize);

/* ---- Containers and certificates ---- */
SKF_EXPORT ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                            HCONTAINER *phContainer);
SKF_EXPORT ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_EXPORT ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                          HCONTAINER *phContainer);
SKF_EXPORT ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);
SKF_EXPORT ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                          ULONG *pulSize);
SKF_EXPORT ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);
/* A container can hold one certificate for signing and one for encryption. TRUE selects the
   signing one, here as well as in the export below and in SKF_ExportPublicKey. */
SKF_EXPORT ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                              ULONG ulCertLen);
SKF_EXPORT ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                              ULONG *pulCertLen);

/* ---- Key pairs ---- */
SKF_EXPORT ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                          RSAPUBLICKEYBLOB *pBlob);
SKF_EXPORT ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                          ECCPUBLICKEYBLOB *pBlob);
/* Adds ulKeySpec to the parameters of SKF_GenRSAKeyPair, so the caller names the key pair to be
   made. */
SKF_EXPORT ULONG DEVAPI SKF_Ex_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulKeySpec,
                                             ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
SKF_EXPORT ULONG DEVAPI SKF_Ex_GenECCKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB *pBlob);
SKF_EXPORT ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                             BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                             BYTE *pbEncryptedData, ULONG ulEncryptedDataLen);
SKF_EXPORT ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                             PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
/* The untyped buffer receives an RSAPUBLICKEYBLOB (268 bytes) or an ECCPUBLICKEYBLOB (132 bytes),
   depending on the container's keys. Ask SKF_GetContainerType before casting; 268 bytes are enough
   for either. */
SKF_EXPORT ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob,
                                            ULONG *pulBlobLen);

/* ---- Session keys ---- */
SKF_EXPORT ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
SKF_EXPORT ULONG DEVAPI SKF_Ex_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId,
                                           HANDLE *phSessionKey);
SKF_EXPORT ULONG DEVAPI SKF_Ex_GetSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                             HANDLE *phSessionKey);
/* For an ECC container the wrapped data is an ECCCIPHERBLOB with its tail, so a 16-byte key
   arrives as 180 bytes. */
SKF_EXPORT ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                             BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey);
SKF_EXPORT ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                                ULONG *pulDataLen, HANDLE *phSessionKey);
/* No length goes with pData, so the function cannot learn how much room there is. The caller must
   provide 164 bytes plus the key length, 180 for a 16-byte key. */
SKF_EXPORT ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData,
                                                HANDLE *phSessionKey);
/* Wraps a session key that already exists, whereas the two calls above create a key and return its
   handle along with the wrapped form. This lets one key be sent to several recipients. */
SKF_EXPORT ULONG DEVAPI SKF_Ex_RSAExportSessionKeyByHandle(HANDLE hSessionKey,
                                                           RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                                           ULONG *pulDataLen);
SKF_EXPORT ULONG DEVAPI SKF_Ex_ECCExportSessionKeyByHandle(HANDLE hSessionKey,
                                                           ECCPUBLICKEYBLOB *pPubKey,
                                                           PECCCIPHERBLOB pData);

/* ---- Symmetric ciphers and MAC ---- */
SKF_EXPORT ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
/* After SKF_EncryptInit use either this single call for the whole message or any number of
   SKF_EncryptUpdate calls closed by SKF_EncryptFinal. The final step matters because a partial
   block or the padding may still be pending. Decryption follows the same pattern. */
SKF_EXPORT ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                                    BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
SKF_EXPORT ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                                          BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
SKF_EXPORT ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData,
                                         ULONG *pulEncryptedDataLen);
/* Give the same IV, padding type and feedback size that were used to encrypt; a mismatch can yield
   wrong plaintext without an error. */
SKF_EXPORT ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_EXPORT ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                                    BYTE *pbData, ULONG *pulDataLen);
SKF_EXPORT ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                                          BYTE *pbData, ULONG *pulDataLen);
SKF_EXPORT ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData,
                                         ULONG *pulDecryptedDataLen);
/* Unlike the cipher calls, which keep working on hKey, this returns a MAC handle of its own. The
   data calls below take that handle, and SKF_CloseHandle releases it separately from the key. */
SKF_EXPORT ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
SKF_EXPORT ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData,
                                ULONG *pulMacLen);
SKF_EXPORT ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
SKF_EXPORT ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);

/* ---- Digests ---- */
SKF_EXPORT ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey,
                                       unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash);
/* One call for the whole message, in place of SKF_DigestUpdate and SKF_DigestFinal. The public key
   and ID given to SKF_DigestInit serve an SM2 signature, whose SM3 digest starts with a value
   derived from them. */
SKF_EXPORT ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData,
                                   ULONG *pulHashLen);
SKF_EXPORT ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
SKF_EXPORT ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);

/* ---- Signatures and private-key decryption ---- */
SKF_EXPORT ULONG DEVAPI SKF_SignData(ULONG ulAlgId, HCONTAINER hContainer, BYTE *pbData,
                                     ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen);
SKF_EXPORT ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                                        BYTE *pbSignature, ULONG *pulSignLen);
SKF_EXPORT ULONG DEVAPI SKF_RSASignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash,
                                        BYTE *pbSignature, ULONG *pulSignLen);
/* Takes the digest, not the message. For SM2 that is the 32-byte SM3 result including the signer's
   key and ID, so SKF_DigestInit must have been given both. */
SKF_EXPORT ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbDigest, ULONG ulDigestLen,
                                        PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG DEVAPI SKF_ECCSignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash,
                                        PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BOOL bSign, BYTE *pbIn, ULONG ulInLen,
                                       BYTE *pbOut, ULONG *pulOutLen);
SKF_EXPORT ULONG DEVAPI SKF_Ex_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen,
                                                BYTE *pbOut, ULONG *pulOutLen);
/* The input length is CipherLen inside the blob, so set it correctly and keep that many bytes
   behind it. */
SKF_EXPORT ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSign,
                                       PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                                       ULONG *pulPlainTextLen);
SKF_EXPORT ULONG DEVAPI SKF_Ex_PrvKeyDecrypt(HCONTAINER hContainer, BOOL bSign,
                                             PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                                             ULONG *pulPlainTextLen);

/* ---- Operations on keys the caller gives ---- */
SKF_EXPORT ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                      BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                                      ULONG ulSignLen);
/* Pass as pbData the same digest that SKF_ECCSignData received, not the original message. */
SKF_EXPORT ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                      BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* pCipherText needs 164 + ulPlainTextLen bytes of room, which the signature gives the function no
   way to check. */
SKF_EXPORT ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                          BYTE *pbPlainText, ULONG ulPlainTextLen,
                                          PECCCIPHERBLOB pCipherText);
SKF_EXPORT ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                                          PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                                          ULONG *pulPlainTextLen);
SKF_EXPORT ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                                       BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                         BYTE *pbData, ULONG ulDataLen,
                                         PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                                  BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                                                  ULONG *pulOutputLen);
SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob,
                                                  BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                                                  ULONG *pulOutputLen);
/* The new private key is returned to the caller in the clear instead of staying in a container, so
   the caller has to protect and wipe it. */
SKF_EXPORT ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob);

/* ---- Key agreement ---- */
SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                         ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
                                                         BYTE *pbID, ULONG ulIDLen,
                                                         HANDLE *phAgreementHandle);
/* Second step of the side that starts the agreement: it takes the handle from
   SKF_GenerateAgreementDataWithECC together with the other side's permanent and temporary public
   keys and its ID, and yields the session key. */
SKF_EXPORT ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                               ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                               ULONG ulIDLen, HANDLE *phKeyHandle);
/* The responding side needs one call: it already has the sponsor's two public keys and ID, so it
   produces its own temporary public key to send back and the session key together. */
SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
    ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);

/* ---- Fingerprints (this product's) ---- */
SKF_EXPORT ULONG DEVAPI SKF_Ex_FpVerify(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex,
                                        ULONG *pulRetryCount);
SKF_EXPORT ULONG DEVAPI SKF_Ex_FpRegister(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex);
SKF_EXPORT ULONG DEVAPI SKF_Ex_FpUnregister(HAPPLICATION hApplication, ULONG ulPINType,
                                            BYTE bIndex);
/* Mirrors SKF_GetPINInfo for fingerprints, with the same maximum and remaining counts but no
   default-PIN flag. */
SKF_EXPORT ULONG DEVAPI SKF_Ex_FpGetInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                         ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount);
SKF_EXPORT ULONG DEVAPI SKF_Ex_HasFingerprint(HAPPLICATION hApplication, ULONG ulPINType,
                                              BOOL *pbHas);
SKF_EXPORT ULONG DEVAPI SKF_Ex_FpEnum(HAPPLICATION hApplication, ULONG ulPINType, BYTE *pbList);

/* ---- Handles of hashes, session keys, MACs and agreements ---- */
SKF_EXPORT ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);

#ifdef __cplusplus
}
#endif

#endif
