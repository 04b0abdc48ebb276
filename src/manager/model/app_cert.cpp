// The application and certificate objects: small handles over the slot
// service that read names, certificate data and fields on demand.
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "ko/cert.h"
#include "ko/model_classes.h"
#include "ko/runtime.h"
#include "model_util.h"

namespace vorelin {

namespace {
// Serves names, certificate fields and validity for an application or certificate handle. Both
// classes hold a counted reference to their device and cache nothing, so each getter asks the slot
// service again. For DN, CN and dates, ParseCert reads the certificate into a buffer and yields a
// record pointing into it; SubjectText and GetDateInfo turn parts of that record into text while
// the buffer lives. CertCnOfDn and CertDaysLeft work on text alone and need no device.
constexpr u32 kCertRoom = 10240;
constexpr u32 kDnRoom = 4096;
} // namespace

// The reference taken here is given back in the destructor. A null device is allowed, and
// GetAppName then works from the handle.
CApplication::CApplication(ICryptDevice *device, u32 appHandle)
    : m_pDevice(device), m_u4AppHandle(appHandle)
{
    if (m_pDevice)
        m_pDevice->AddRef();
}

CApplication::~CApplication()
{
    if (m_pDevice)
        m_pDevice->Release();
}

u32 CApplication::GetAppHandle() const { return m_u4AppHandle; }

// The pointer comes with a reference of its own, which the caller must Release; it is null when
// the object has no device.
ICryptDevice *CApplication::GetDevice() const
{
    if (m_pDevice)
        m_pDevice->AddRef();
    return m_pDevice;
}

u32 CApplication::GetAppName(u8 *name, u32 *length) const
{
    // Without a device the low byte of the handle serves as slot id: 0x1203 gives slot 3.
    const u32 slotId = m_pDevice ? m_pDevice->GetSlotId() : (m_u4AppHandle & 0xFF);
    BlkTokenInfoTag info;
    KO_TRY(ReadTokenInfo(slotId, &info));
    // For this image type the name comes from enumerating the slot, and the application handle
    // plays no part beyond the slot id.
    if (info.u4ImageType == 1)
        return SlotAppEnum(slotId, reinterpret_cast<char *>(name), length);
    BlkAppInfoTag app;
    memset(&app, 0, sizeof app);
    app.m_u4Size = sizeof app;
    KO_TRY(SlotAppGetInfo(m_u4AppHandle, &app));
    // Forces an end on the name so that strlen stays inside the array. The length handed back
    // counts the NUL.
    app.m_szName[sizeof app.m_szName - 1] = '\0';
    return KoGetReturnData(app.m_szName, static_cast<u32>(strlen(app.m_szName)) + 1, name, length);
}

CCert::CCert(ICryptDevice *device, u32 cntHandle, u32 keySpec)
    : m_pDevice(device), m_u4CntHandle(cntHandle), m_u4KeySpec(keySpec)
{
    if (m_pDevice)
        m_pDevice->AddRef();
}

CCert::~CCert()
{
    if (m_pDevice)
        m_pDevice->Release();
}

u32 CCert::GetCntHandle() const { return m_u4CntHandle; }

u32 CCert::GetKeySpec() const { return m_u4KeySpec; }

// As with CApplication::GetDevice, the caller owns a reference and must Release it.
ICryptDevice *CCert::GetDevice() const
{
    if (m_pDevice)
        m_pDevice->AddRef();
    return m_pDevice;
}

u32 CCert::GetCertData(u8 *data, u32 *length) const
{
    return SlotCntReadCert(m_u4CntHandle, m_u4KeySpec, data, length);
}

EnBool CCert::IsSm2() const
{
    BlkCntAttrTag attr;
    memset(&attr, 0, sizeof attr);
    // A failed read also answers 0, so 0 does not prove that the key is of another type.
    if (SlotCntGetInfo(m_u4CntHandle, &attr) != KO_R_OK)
        return 0;
    // Key spec 2 selects the signature key; any other value falls to the exchange key.
    const u32 type =
        m_u4KeySpec == 2 ? attr.m_blkSignKey.m_u4KeyType : attr.m_blkExchKey.m_u4KeyType;
    return type == 1 ? 1 : 0;
}

u32 CCert::GetCntName(char *text, u32 size) const
{
    BlkCntAttrTag attr;
    memset(&attr, 0, sizeof attr);
    KO_TRY(SlotCntGetInfo(m_u4CntHandle, &attr));
    // A reported length that reaches the array size is cut to one less, keeping the read inside
    // m_szName.
    const u32 length =
        attr.m_u4NameLen < sizeof attr.m_szName ? attr.m_u4NameLen : sizeof attr.m_szName - 1;
    // size is a by-value parameter, so a length written back to it does not reach the caller.
    KO_TRY(KoGetReturnString(attr.m_szName, length, text, &size));
    return KO_R_OK;
}

namespace {

// Reads and parses the certificate; the record points into der.
u32 ParseCert(const CCert &cert, std::vector<u8> &der, BlkCertInfoTag &info)
{
    // der must outlive info and must not be resized while info is in use. length goes in as the
    // room and is then used as the certificate's size.
    der.assign(kCertRoom, 0);
    u32 length = kCertRoom;
    KO_TRY(cert.GetCertData(der.data(), &length));
    memset(&info, 0, sizeof info);
    info.m_u4Level = 1;
    KO_TRY(KoCertParse(der.data(), length, nullptr, 0, &info));
    return KO_R_OK;
}

// The subject DN text (with its NUL) into dn.
u32 SubjectText(const CCert &cert, std::vector<char> &dn)
{
    // der ends with this function, and info's pointers with it, so the subject is turned into text
    // before returning.
    std::vector<u8> der;
    BlkCertInfoTag info;
    KO_TRY(ParseCert(cert, der, info));
    dn.assign(kDnRoom, '\0');
    u32 length = kDnRoom;
    KO_TRY(KoCertParseDn(info.m_pu1Subject, info.m_u4SubjectLen, dn.data(), &length));
    dn[kDnRoom - 1] = '\0';
    return KO_R_OK;
}

} // namespace

u32 CCert::GetDn(char *text, u32 size) const
{
    std::vector<char> dn;
    KO_TRY(SubjectText(*this, dn));
    // The length includes the NUL: a DN of 20 characters needs a size of 21. A null text gives the
    // same error as a short buffer, and the needed size is not reported.
    const size_t length = strlen(dn.data()) + 1;
    if (!text || size < length)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    memcpy(text, dn.data(), length);
    return KO_R_OK;
}

// The result keeps its "CN=" prefix: "OU=A,CN=Bob,O=C" gives "CN=Bob", 6 characters, so size must
// be at least 7. Only the first "CN=" counts.
u32 CertCnOfDn(const char *dn, char *text, u32 size)
{
    const char *cn = strstr(dn, "CN=");
    if (!cn)
        return KO_FAIL(KO_R_NOT_FOUND);
    const char *end = strchr(cn, ',');
    const size_t length = end ? static_cast<size_t>(end - cn) : strlen(cn);
    if (!text || length >= size)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    memcpy(text, cn, length);
    text[length] = '\0';
    return KO_R_OK;
}

u32 CCert::GetCn(char *text, u32 size) const
{
    std::vector<char> dn;
    KO_TRY(SubjectText(*this, dn));
    return CertCnOfDn(dn.data(), text, size);
}

// Takes 14 digits, YYYYMMDDhhmmss, and ignores what follows. Subtracting 86399 before the
// truncating division makes any past end negative: an end one second ago gives -86400 / 86400 =
// -1, an end right now gives -86399 / 86400 = 0. Day 1 begins with 172799 seconds left.
u32 CertDaysLeft(const char *notAfter, i64 now, int *daysLeft)
{
    int part[6] = {0};
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    const char *p = notAfter;
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < widths[i]; ++j, ++p) {
            // A text that is too short stops here as well, because its NUL is not a digit.
            if (*p < '0' || *p > '9')
                return KO_FAIL(KO_R_BAD_DATA);
            part[i] = part[i] * 10 + (*p - '0');
        }
    }
    struct tm end;
    memset(&end, 0, sizeof end);
    // struct tm counts years from 1900 and months from 0, so 2030 and 01 become 130 and 0.
    end.tm_year = part[0] - 1900;
    end.tm_mon = part[1] - 1;
    end.tm_mday = part[2];
    end.tm_hour = part[3];
    end.tm_min = part[4];
    end.tm_sec = part[5];
    end.tm_isdst = -1;
    // mktime reads the fields as local time; the -1 in tm_isdst leaves it to decide whether summer
    // time applies.
    const time_t endTime = mktime(&end);
    if (endTime == static_cast<time_t>(-1))
        return KO_FAIL(KO_R_BAD_DATA);
    // Whole 64-bit seconds: an end beyond 2038 must not wrap into "expired".
    const i64 days = (static_cast<i64>(endTime) - 86399 - now) / 86400;
    *daysLeft = days > INT32_MAX   ? INT32_MAX
                : days < INT32_MIN ? INT32_MIN
                                   : static_cast<int>(days);
    return KO_R_OK;
}

// daysLeft, from and to may each be null when not wanted.
u32 CCert::GetDateInfo(int *daysLeft, char *from, u32 fromSize, char *to, u32 toSize) const
{
    std::vector<u8> der;
    BlkCertInfoTag info;
    KO_TRY(ParseCert(*this, der, info));
    char end[KO_CERT_TIME_TEXT_SIZE] = {0};
    u32 endSize = sizeof end;
    // The start goes straight into the caller's buffer, but the end goes to a local one, as the
    // day count needs it even when to is null. If to proves too small, from has already been
    // written.
    KO_TRY(KoCertParseValidity(info.m_pu1Validity, info.m_u4ValidityLen, from,
                               from ? &fromSize : nullptr, end, &endSize));
    if (to) {
        const size_t length = strlen(end) + 1;
        if (toSize < length)
            return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
        memcpy(to, end, length);
    }
    if (daysLeft)
        KO_TRY(CertDaysLeft(end, static_cast<i64>(time(nullptr)), daysLeft));
    return KO_R_OK;
}

// Only the days left: the wide texts are not written.
u32 CCert::GetDateInfo(int *daysLeft, wchar_t *, u32, wchar_t *, u32) const
{
    char from[KO_CERT_TIME_TEXT_SIZE], to[KO_CERT_TIME_TEXT_SIZE];
    // The char arrays select the narrow overload; passing the wide pointers on would call this
    // function again.
    return GetDateInfo(daysLeft, from, sizeof from, to, sizeof to);
}

// Wide names are not supported.
u32 CCert::GetCntName(wchar_t *, u32) const { return KO_R_GENERAL; }

u32 CCert::GetCn(wchar_t *, u32) const { return KO_R_GENERAL; }

u32 CCert::GetDn(wchar_t *, u32) const { return KO_R_GENERAL; }

} // namespace vorelin
