// Stand-ins for key and certificate objects whose answers a test chooses,
// without a slot service: the model's own logic on top of them is real.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "ko/model_classes.h"

namespace mgrtest {

using namespace vorelin;

class StandInCert : public CCert {
public:
    StandInCert(ICryptDevice *device, u32 cnt, u32 spec, bool sm2, std::string cn)
        : CCert(device, cnt, spec), sm2_(sm2), cn_(std::move(cn))
    {}
    EnBool IsSm2() const override { return sm2_ ? 1 : 0; }
    u32 GetCn(char *text, u32 size) const override
    {
        if (cn_.size() >= size)
            return 0xE0600005;
        memcpy(text, cn_.c_str(), cn_.size() + 1);
        return 0;
    }
    u32 GetDateInfo(int *, char *from, u32, char *to, u32) const override
    {
        strcpy(from, "20260101000000");
        strcpy(to, "20271231235959");
        return 0;
    }

private:
    bool sm2_;
    std::string cn_;
};

// A key in a slot whose label and certificates the test gives.
class StandInKey : public CCryptDevice {
public:
    StandInKey(u32 slot, std::string label) : CCryptDevice(slot, nullptr, 1), label_(label) {}
    ~StandInKey() override { DropCerts(); }
    void AddCert(u32 cnt, u32 spec, bool sm2, const std::string &cn)
    {
        ICert *cert = new StandInCert(this, cnt, spec, sm2, cn);
        cert->AddRef();
        certs_.push_back(cert);
    }
    // Breaks the key-certificate cycle, as the key's ClearData does.
    void DropCerts()
    {
        for (ICert *c : certs_)
            c->Release();
        certs_.clear();
    }
    u32 GetLabel(char *text, u32 size) const override
    {
        if (label_.size() >= size)
            return 0xE0600005;
        memcpy(text, label_.c_str(), label_.size() + 1);
        return 0;
    }
    ICert *EnumCert(u32 &position) override
    {
        if (position >= certs_.size()) {
            position = 256;
            return nullptr;
        }
        ICert *c = certs_[position++];
        c->AddRef();
        return c;
    }
    EnBool IsUserPinOriginal() override { return original; }
    EnBool original = 0;

private:
    std::string label_;
    std::vector<ICert *> certs_;
};

} // namespace mgrtest
