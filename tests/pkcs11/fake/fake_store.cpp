// The fake's object store: containers with their key pairs and
// certificates, stored attribute objects, data objects and named files, as
// the slot service keeps them for the PKCS#11 module.
#include <string.h>

#include <algorithm>

#include "fake_slot.h"
#include "ko/sm2.h"

namespace fake {
namespace {

constexpr u32 kBadHandle = 0xE0603005u, kBadArg = 0xE0603004u, kExists = 0xE060310Cu;
constexpr u32 kNotFound = 0xE0616A82u, kRefused = 0xE0616A80u;

u32 SpecCode(u32 keySpec) { return keySpec == 0 ? 3 : keySpec; }
u32 SpecOfCode(u32 code) { return code == 0 ? 2 : code == 3 ? 0 : code; }

Key *KeyOfApp(u32 app) { return KeyAt(app & 0xFF); }

Cnt *CntOf(u32 handle, Key **key = nullptr)
{
    Key *k = KeyAt(handle & 0xFF);
    if (!k || !k->present)
        return nullptr;
    auto it = k->cnts.find(handle >> 16 & 0xFFFF);
    if (it == k->cnts.end())
        return nullptr;
    if (key)
        *key = k;
    return &it->second;
}

u32 CntHandleOf(const Key &k, u32 index) { return AppOf(k) | index << 16; }

// The key-pair part an object id names (kind 1..3 in bits 12-15, also in
// the low 24 bits a FAT handle keeps), or false.
bool PartOf(Key &k, u32 id, Cnt **cnt, u32 *keySpec, u32 *kind)
{
    const u32 low = id & 0xFFFFFF, part = low >> 12 & 0xF;
    if (part < 1 || part > 3)
        return false;
    auto it = k.cnts.find(low & 0xFF);
    if (it == k.cnts.end())
        return false;
    *cnt = &it->second;
    *keySpec = SpecOfCode(low >> 8 & 3);
    *kind = part;
    return true;
}

u32 Give(const std::vector<u8> &v, u8 *out, u32 *len)
{
    if (!len)
        return kBadArg;
    const u32 n = (u32)v.size();
    if (!out) {
        *len = n;
        return 0;
    }
    if (*len < n) {
        *len = n;
        return KO_R_BUFFER_TOO_SMALL;
    }
    if (n)
        memcpy(out, v.data(), n);
    *len = n;
    return 0;
}

void FillKey(BlkPubKeyTag *pub, u32 alg, u32 bits, u8 seed)
{
    memset(pub, 0, sizeof *pub);
    pub->m_u4AlgId = alg;
    if (alg == 2) {
        u8 d[32];
        KoSm2GenKey(d, pub->m_u1Sm2X, pub->m_u1Sm2Y);
        pub->m_u4ModLen = 32;
        return;
    }
    pub->m_u4ModLen = bits / 8;
    for (u32 i = 0; i < pub->m_u4ModLen; ++i)
        pub->m_u1N[i] = (u8)(seed + i) | (i == 0 ? 0x80 : 0);
    pub->m_u4ELen = 3;
    pub->m_u1E[0] = 1;
    pub->m_u1E[2] = 1;
}

void Forget(CntKey &ck, u32 kind)
{
    ck.hasStored[kind] = false;
    ck.stored[kind].clear();
}

} // namespace

u32 KeyPartId(u32 tokenType, u32 kind, u32 keySpec, u32 cnt)
{
    const u32 app = tokenType == 2 ? 1u : 0u;
    return kind << 28 | app << 20 | kind << 12 | SpecCode(keySpec) << 8 | cnt;
}

u32 AppOf(const Key &key) { return key.tokenType == 2 ? key.slot | 1u << 8 : key.slot; }

u32 AddCnt(u32 slot, const std::string &name, u32 signAlg, u32 exchAlg)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    Key *k = KeyAt(slot);
    const u32 index = k->nextCnt++;
    Cnt &c = k->cnts[index];
    c.name = name;
    const u32 algs[3] = {0, exchAlg, signAlg};
    for (u32 spec = 1; spec <= 2; ++spec) {
        if (!algs[spec])
            continue;
        c.spec[spec].alg = algs[spec];
        c.spec[spec].hasPub = c.spec[spec].pri = true;
        FillKey(&c.spec[spec].pub, algs[spec], 1024, (u8)(index * 16 + spec));
    }
    return index;
}

} // namespace fake

using fake::S;

extern "C" {

u32 FakeImpl_SlotCntCreate(u32 app, const char *name, u32 *cnt)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || !name || !*name)
        return fake::kBadArg;
    const u32 index = fake::AddCnt(k->slot, name, 0, 0);
    *cnt = fake::CntHandleOf(*k, index);
    return 0;
}

u32 FakeImpl_SlotCntList(u32 app, u32 *list, u32 *count)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || !count)
        return fake::kBadArg;
    std::vector<u32> handles;
    for (const auto &c : k->cnts)
        handles.push_back(fake::CntHandleOf(*k, c.first));
    if (list && *count < handles.size()) {
        *count = (u32)handles.size();
        return KO_R_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; list && i < handles.size(); ++i)
        list[i] = handles[i];
    *count = (u32)handles.size();
    return 0;
}

u32 FakeImpl_SlotCntGetInfo(u32 cnt, BlkCntAttrTag *attr)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Cnt *c = fake::CntOf(cnt);
    if (!c)
        return fake::kBadHandle;
    memset(attr, 0, sizeof *attr);
    strncpy(attr->m_szName, c->name.c_str(), 64);
    attr->m_u4NameLen = (u32)strlen(attr->m_szName);
    for (u32 spec = 1; spec <= 2; ++spec) {
        const fake::CntKey &ck = c->spec[spec];
        BlkCntKeyAttrTag &out = spec == 2 ? attr->m_blkSignKey : attr->m_blkExchKey;
        if (ck.alg) {
            out.m_u4ExistFlag |=
                (ck.hasPub ? KO_CNT_HAS_PUBKEY : 0) | (ck.pri ? KO_CNT_HAS_PRIKEY : 0);
            out.m_u4KeyType = ck.alg == 2 ? 1 : 0;
            out.m_u4KeyBits = ck.pub.m_u4ModLen * 8;
        }
        if (ck.hasCert) {
            out.m_u4ExistFlag |= KO_CNT_HAS_CERT;
            out.m_u4CertLen = (u32)ck.cert.size();
        }
        out.m_au4ModelUse[0] = ck.hasStored[2] ? (u32)ck.stored[2].size() + 1 : 0;
        out.m_au4ModelUse[1] = ck.hasStored[3] ? (u32)ck.stored[3].size() + 1 : 0;
        out.m_au4ModelUse[2] = ck.hasStored[1] ? (u32)ck.stored[1].size() + 1 : 0;
    }
    return 0;
}

u32 FakeImpl_SlotCntDelete(u32 cnt, u32 flags)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = nullptr;
    fake::Cnt *c = fake::CntOf(cnt, &k);
    if (!c)
        return fake::kBadHandle;
    if (flags == 0x33) {
        k->cnts.erase(cnt >> 16 & 0xFFFF);
        return 0;
    }
    if (flags & 0x3000) {
        fake::CntKey &ck = c->spec[flags & 3];
        if (flags & 0x1000) {
            ck.hasPub = false;
            fake::Forget(ck, 2);
        } else {
            ck.pri = false;
            fake::Forget(ck, 3);
        }
        if (!ck.hasPub && !ck.pri)
            ck.alg = 0;
        return 0;
    }
    for (u32 spec = 1; spec <= 2; ++spec) {
        if (!(flags & spec))
            continue;
        fake::CntKey &ck = c->spec[spec];
        if (flags & 0x10) {
            ck.hasCert = false;
            ck.cert.clear();
            fake::Forget(ck, 1);
        }
        if (flags & 0x20) {
            ck.alg = 0;
            ck.hasPub = ck.pri = false;
            fake::Forget(ck, 2);
            fake::Forget(ck, 3);
        }
    }
    return 0;
}

u32 FakeImpl_SlotCntGenKey(u32 cnt, u32 spec, u32 alg, u32 bits, u32 useLimit)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Cnt *c = fake::CntOf(cnt);
    if (!c || (spec != 1 && spec != 2) || (alg != 1 && alg != 2))
        return fake::kBadArg;
    fake::CntKey &ck = c->spec[spec];
    ck.alg = alg;
    ck.hasPub = ck.pri = true;
    fake::FillKey(&ck.pub, alg, bits, 0x40);
    return 0;
}

u32 FakeImpl_SlotCntReadPubKey2(u32 cnt, u32 spec, BlkPubKeyTag *key)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Cnt *c = fake::CntOf(cnt);
    if (!c || spec < 1 || spec > 2 || !c->spec[spec].hasPub)
        return c ? fake::kNotFound : fake::kBadHandle;
    *key = c->spec[spec].pub;
    return 0;
}

u32 FakeImpl_SlotCntReadCert(u32 cnt, u32 spec, u8 *cert, u32 *len)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Cnt *c = fake::CntOf(cnt);
    if (!c || spec < 1 || spec > 2)
        return fake::kBadHandle;
    if (!c->spec[spec].hasCert)
        return fake::kNotFound;
    return fake::Give(c->spec[spec].cert, cert, len);
}

u32 FakeImpl_SlotCntWriteCert(u32 cnt, u32 spec, const u8 *cert, u32 len)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Cnt *c = fake::CntOf(cnt);
    if (!c || spec < 1 || spec > 2 || !cert || !len)
        return fake::kBadArg;
    c->spec[spec].hasCert = true;
    c->spec[spec].cert.assign(cert, cert + len);
    return 0;
}

u32 FakeImpl_SlotGenTempAsymKey2(u32 slot, u32 alg, u32 bits, BlkPubKeyTag *key)
{
    fake::FillKey(key, alg, bits, 0x20);
    return 0;
}

u32 FakeImpl_SlotCntEnvImportAsymKey2(u32 cnt, u32 spec, u32 proType, const BlkEnvelopedKeyTag *env,
                                      BlkPubKeyTag *key)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Cnt *c = fake::CntOf(cnt);
    if (!c || !env || (spec != 1 && spec != 2))
        return fake::kBadArg;
    if (proType == 2 && !c->spec[2].pri)
        return 0xE0603107u; // no protecting key pair
    fake::CntKey &ck = c->spec[spec];
    const bool sm2 = env->m_u4KeyKind == 128;
    ck.alg = sm2 ? 2 : 1;
    ck.hasPub = ck.pri = true;
    if (key && key->m_u4ModLen)
        ck.pub = *key;
    else
        fake::FillKey(&ck.pub, ck.alg, sm2 ? 256 : 1024u << env->m_u4KeyKind, 0x60);
    return 0;
}

// A signature of a key pair the container still holds, on a token still
// there; the value is always the same.
u32 FakeImpl_SlotCntSignHash(u32 cnt, u32 spec, u32 hash, u8 *sig, u32 *len)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    const fake::Cnt *c = fake::CntOf(cnt);
    if (!c)
        return fake::kBadHandle;
    if (spec < 1 || spec > 2 || !c->spec[spec].pri)
        return fake::kBadArg;
    static const std::vector<u8> kSig = [] {
        std::vector<u8> v(64, 0);
        v[0] = 1, v[1] = 2, v[2] = 3;
        return v;
    }();
    return fake::Give(kSig, sig, len);
}

u32 FakeImpl_SlotObjectGetKeyPairId(u32 cnt, u32 spec, u32 *pub, u32 *pri, u32 *cert)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = nullptr;
    if (!fake::CntOf(cnt, &k) || spec > 2 || (spec == 0 && k->tokenType != 2))
        return fake::kBadArg;
    const u32 index = cnt >> 16 & 0xFFFF;
    if (pub)
        *pub = fake::KeyPartId(k->tokenType, 2, spec, index);
    if (pri)
        *pri = fake::KeyPartId(k->tokenType, 3, spec, index);
    if (cert)
        *cert = fake::KeyPartId(k->tokenType, 1, spec, index);
    return 0;
}

u32 FakeImpl_SlotObjectGetCntHandle(u32 app, u32 id, u32 *cnt, u32 *keySpec)
{
    *cnt = app | (id & 0xFF) << 16;
    *keySpec = fake::SpecOfCode(id >> 8 & 3);
    return 0;
}

u32 FakeImpl_SlotObjectCreate(u32 app, u32 type, u32 size, u32 *id)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || !id)
        return fake::kBadArg;
    if (type >= 1 && type <= 3) {
        fake::Cnt *c = nullptr;
        u32 spec = 0, kind = 0;
        if (!fake::PartOf(*k, *id, &c, &spec, &kind) || spec == 0)
            return fake::kBadArg;
        fake::CntKey &ck = c->spec[spec];
        ck.hasStored[type] = true;
        ck.stored[type].assign(size, 0);
        return 0;
    }
    if (type != 0 && type != 0x8000 && type != 4)
        return fake::kBadArg;
    const u32 priv = type == 0x8000 ? 1u : 0u, index = k->tokenType == 2 ? 1u : 0u;
    u32 made = *id;
    if (!made)
        made = (type & 0xF) << 28 | index << 20 | priv << 16 | (0x8000 | k->nextObject++);
    else if (k->data.count(made & 0xFFFFFF))
        return fake::kExists;
    k->data[made & 0xFFFFFF] = fake::DataObject{type, std::vector<u8>(size)};
    *id = made;
    return 0;
}

u32 FakeImpl_SlotObjectWrite(u32 app, u32 id, const u8 *data, u32 len)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || !data || !len)
        return fake::kBadArg;
    if (k->refuseWrites)
        return fake::kRefused;
    fake::Cnt *c = nullptr;
    u32 spec = 0, kind = 0;
    if (fake::PartOf(*k, id, &c, &spec, &kind)) {
        fake::CntKey &ck = c->spec[spec];
        if (!ck.hasStored[kind])
            return fake::kNotFound;
        ck.stored[kind].assign(data, data + len);
        return 0;
    }
    auto it = k->data.find(id & 0xFFFFFF);
    if (it == k->data.end())
        return fake::kNotFound;
    it->second.blob.assign(data, data + len);
    return 0;
}

u32 FakeImpl_SlotObjectRead(u32 app, u32 id, u8 *buf, u32 *len)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k)
        return fake::kBadArg;
    fake::Cnt *c = nullptr;
    u32 spec = 0, kind = 0;
    if (fake::PartOf(*k, id, &c, &spec, &kind)) {
        const fake::CntKey &ck = c->spec[spec];
        if (!ck.hasStored[kind])
            return fake::kNotFound;
        return fake::Give(ck.stored[kind], buf, len);
    }
    auto it = k->data.find(id & 0xFFFFFF);
    if (it == k->data.end())
        return fake::kNotFound;
    return fake::Give(it->second.blob, buf, len);
}

u32 FakeImpl_SlotObjectDelete(u32 app, u32 id)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k)
        return fake::kBadArg;
    fake::Cnt *c = nullptr;
    u32 spec = 0, kind = 0;
    if (fake::PartOf(*k, id, &c, &spec, &kind)) {
        fake::Forget(c->spec[spec], kind);
        return 0;
    }
    return k->data.erase(id & 0xFFFFFF) ? 0 : fake::kNotFound;
}

u32 FakeImpl_SlotObjectList(u32 app, EnBool priv, u32 *ids, u32 *count)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || !count)
        return fake::kBadArg;
    std::vector<u32> found;
    for (const auto &d : k->data) {
        const bool isPrivate = d.second.type != 0;
        if (isPrivate == (priv == 1))
            found.push_back((d.second.type & 0xF) << 28 | d.first);
    }
    if (ids && *count < found.size()) {
        *count = (u32)found.size();
        return KO_R_BUFFER_TOO_SMALL;
    }
    std::copy(found.begin(), found.end(), ids);
    *count = (u32)found.size();
    return 0;
}

u32 FakeImpl_SlotObjectFilter(u32 app, u32 type, u32 *ids, u32 *count)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || !ids || !count)
        return fake::kBadArg;
    u32 kept = 0;
    for (u32 i = 0; i < *count; ++i) {
        auto it = k->data.find(ids[i] & 0xFFFFFF);
        if (it != k->data.end() && it->second.type == type)
            ids[kept++] = ids[i];
    }
    *count = kept;
    return 0;
}

u32 FakeImpl_SlotFileFindEx(u32 app, const char *name, u32 *file)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || !name)
        return fake::kBadArg;
    for (size_t i = 0; i < k->files.size(); ++i) {
        if (k->files[i].first == name) {
            *file = (u32)i + 1;
            return 0;
        }
    }
    return fake::kNotFound;
}

u32 FakeImpl_SlotFileCreateViaNameEx(u32 app, const char *name, u32 size, u32 r, u32 w, u32 *file)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    u32 existing = 0;
    if (FakeImpl_SlotFileFindEx(app, name, &existing) == 0)
        return fake::kExists;
    fake::Key *k = fake::KeyOfApp(app);
    if (!k)
        return fake::kBadArg;
    k->files.emplace_back(name, std::vector<u8>(size));
    *file = (u32)k->files.size();
    return 0;
}

u32 FakeImpl_SlotFileDelete(u32 app, u32 file)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || file == 0 || file > k->files.size())
        return fake::kBadHandle;
    k->files.erase(k->files.begin() + (file - 1));
    return 0;
}

u32 FakeImpl_SlotFileGetAttrEx(u32 app, u32 file, BlkFileAttrExTag *attr)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || file == 0 || file > k->files.size())
        return fake::kBadHandle;
    memset(attr, 0, sizeof *attr);
    attr->u4FileSize = (u32)k->files[file - 1].second.size();
    return 0;
}

u32 FakeImpl_SlotFileRead(u32 app, u32 file, u8 *buf, u32 offset, u32 size)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || file == 0 || file > k->files.size())
        return fake::kBadHandle;
    const std::vector<u8> &v = k->files[file - 1].second;
    if (offset > v.size() || size > v.size() - offset)
        return fake::kBadArg;
    memcpy(buf, v.data() + offset, size);
    return 0;
}

u32 FakeImpl_SlotFileWrite(u32 app, u32 file, const u8 *data, u32 offset, u32 size)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfApp(app);
    if (!k || file == 0 || file > k->files.size())
        return fake::kBadHandle;
    std::vector<u8> &v = k->files[file - 1].second;
    if (offset > v.size() || size > v.size() - offset)
        return fake::kBadArg;
    memcpy(v.data() + offset, data, size);
    return 0;
}

u32 FakeImpl_SlotGetParamEx(u32 handle, u32 param, u8 *buf, u32 *len, u32 flag)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    if (param != 0 || S().param0.empty())
        return fake::kBadArg;
    return fake::Give(S().param0, buf, len);
}

} // extern "C"
