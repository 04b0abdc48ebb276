// The system suite's key manager: the manager's model as its main window
// runs it (a device manager with its monitor thread over the installed
// libKoTokenCore), started and stopped a number of times while the other
// front ends use the keys. Each time it waits until the model lists the
// expected number of keys, all of them read, and prints them:
//
//   KEY <serial> <number of certificates>
//   CERT <serial> <display name>
//
//   manager_lister <libKoTokenCore> <number of keys> <times>
//
// Exits 1 when the keys are not all listed within a minute.
#include <stdio.h>
#include <stdlib.h>

#include <clocale>
#include <cwchar>
#include <string>

#include "ko/device_manager.h"
#include "ko/model_classes.h"
#include "waiting_window.h"

namespace {

using namespace vorelin;

std::string Utf8(const wchar_t *text)
{
    char out[512];
    const size_t n = wcstombs(out, text, sizeof out - 1);
    return n == (size_t)-1 ? std::string("?") : std::string(out, n);
}

// The model as a window runs it, without a selection.
class ListWindow : public mgrtest::WaitingWindow {
public:
    explicit ListWindow(IConfig *config) : WaitingWindow(config) {}
    ICryptDevice *GetSelectedDevice() override { return nullptr; }
    ICert *GetSelectedCert() override { return nullptr; }

    // Waits until `keys` keys are listed and read, then prints them.
    bool ListWhenLoaded(u32 keys)
    {
        return WaitUntil([&] {
            bool loaded = m_u4KeyCount == keys;
            for (u32 i = 0; loaded && i < m_u4KeyCount; ++i)
                loaded = m_blkKeys[i].m_u4Loaded == 1;
            if (loaded)
                Print();
            return loaded;
        });
    }

private:
    void Print()
    {
        for (u32 i = 0; i < m_u4KeyCount; ++i) {
            const BlkKeyRecordTag &r = m_blkKeys[i];
            char serial[64] = "";
            r.m_pDevice->GetSn(serial, sizeof serial);
            u32 certs = 0;
            for (const BlkCertEntryTag &e : r.m_blkCerts)
                certs += e.m_pCert ? 1 : 0;
            printf("KEY %s %u\n", serial, certs);
            for (const BlkCertEntryTag &e : r.m_blkCerts)
                if (e.m_pCert)
                    printf("CERT %s %s\n", serial, Utf8(e.m_wszName).c_str());
        }
        fflush(stdout);
    }
};

// One start of the model: the main window's order of set-up and tear-down.
bool ListOnce(const char *library, u32 keys)
{
    IConfig *config = IManagerFactory::GetInstance()->CreateConfig(1);
    CDeviceManager *manager = new CDeviceManager(config);
    manager->AddRef();
    ListWindow *window = new ListWindow(config);
    window->AddRef();
    bool ok = manager->RegisterEventHandler(window) == 0 && manager->Init(library) == 0;
    if (ok)
        ok = window->ListWhenLoaded(keys);
    manager->Final();
    manager->UnregisterAllHandler();
    window->Release();
    manager->Release();
    config->Release();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <libKoTokenCore> <number of keys> <times>\n", argv[0]);
        return 2;
    }
    // The program runs in the user's UTF-8 locale: names are wide text in it.
    setlocale(LC_ALL, "C.UTF-8");
    const u32 keys = (u32)atoi(argv[2]);
    const int times = atoi(argv[3]);
    for (int i = 0; i < times; ++i) {
        printf("LISTING %d\n", i);
        if (!ListOnce(argv[1], keys)) {
            printf("FAILED: listing %d: the model did not list %u keys\n", i, keys);
            return 1;
        }
    }
    return 0;
}
