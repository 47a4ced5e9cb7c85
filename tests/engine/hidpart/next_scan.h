// The next start's disk scan for the hidden-partition tests: the recovery
// of an interrupted FAT change runs there, every question answered Yes.
#pragma once

#include "engine/core/rebootmgr.h"
#include "engine/core/ui_bridge.h"
#include "engine/core/ui_interface.h"
#include "engine/disk/kwlib.h"

#include <gtest/gtest.h>

#include <memory>

namespace kwtest::hidpart {

// Answers Yes to every question.
class YesUI : public UIInterface {
public:
    void ShowMessage(KWString, KWString, std::uint32_t) override {}
    std::uint32_t AskQuestion(KWString, KWString, std::uint32_t, std::uint32_t,
                              std::uint32_t) override {
        return UI_ANSWER_YES;
    }
};

// The user interface, bridge and reboot manager the recovery talks to,
// installed while it lives.
class ScanHost {
public:
    ScanHost() {
        gRebootManager = &reboots_;
        kwSetUIInterface(&ui_);
    }
    ~ScanHost() {
        bridge_.reset();
        kwSetUIInterface(nullptr);
        gRebootManager = nullptr;
    }
    ScanHost(const ScanHost&) = delete;
    ScanHost& operator=(const ScanHost&) = delete;

private:
    YesUI ui_;
    REBOOT_MANAGER reboots_;
    std::unique_ptr<UIBridgeThunk> bridge_ = std::make_unique<UIBridgeThunk>();
};

// One scan of the disks the library is given (the library closed before).
inline void NextScan() {
    ScanHost host;
    ASSERT_EQ(kwLibOpen(), KW_OK);
    kwLibClose();
}

} // namespace kwtest::hidpart
