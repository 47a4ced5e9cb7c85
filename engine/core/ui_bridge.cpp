// UIBRIDGE and the program's bridge over UIInterface.
#include "engine/core/ui_bridge.h"

#include "engine/core/errtext.h"
#include "engine/core/inifile.h"
#include "engine/core/msgformat.h"
#include "engine/core/ui_interface.h"

#include <chrono>
#include <string>

namespace {

// The current bridge: each UIBridgeThunk sets it on construction, so the most recently built one
// wins, and it goes back to null only when that same thunk is destroyed.
UIBRIDGE* gCurrent = nullptr;

// The program's name, set by the program; empty: the generic title.
std::string& ProductTitle() {
    // A function-local static, so the title exists on first use; kwSetProductTitle assigns it, and
    // a null title is stored as empty.
    static std::string title;
    return title;
}

std::uint32_t DetailCount(KWERROR* error) {
    return error->Details().GetCount();
}

} // namespace

UIBRIDGE::~UIBRIDGE() = default;

// The three overloads tell ShowMessage how many arguments are meaningful (0, 1 or 2); any slot not
// used is passed as 0.
std::uint32_t UIBRIDGE::Message(kwRet code, std::uint32_t flags) {
    return ShowMessage(code, flags, 0, 0, 0);
}

std::uint32_t UIBRIDGE::Message(kwRet code, std::uint32_t flags, std::uintptr_t arg) {
    return ShowMessage(code, flags, 1, arg, 0);
}

std::uint32_t UIBRIDGE::Message(kwRet code, std::uint32_t flags, std::uintptr_t arg1,
                                std::uintptr_t arg2) {
    return ShowMessage(code, flags, 2, arg1, arg2);
}

// The silent base answers No to every box, so nothing that needs consent goes ahead.
std::uint32_t UIBRIDGE::MessageBox(const char*, std::uint32_t, const char*) {
    return BRIDGE_ANSWER_NO;
}

std::uint32_t UIBRIDGE::ShowMessage(kwRet, std::uint32_t, std::uint32_t, std::uintptr_t,
                                    std::uintptr_t) {
    return 0;
}

std::uint32_t UIBRIDGE::Reserved8(kwRet, std::uint32_t, std::uint32_t, std::uintptr_t,
                                  std::uintptr_t, const std::uint32_t*, std::uint32_t,
                                  std::uint32_t*) {
    return 0;
}

// An empty stored title falls back to the engine's text for MSG_PRODUCT_TITLE.
const char* UIBRIDGE::GetProductTitle() {
    return ProductTitle().empty() ? kwGetMessageText(MSG_PRODUCT_TITLE) : ProductTitle().c_str();
}

void kwSetProductTitle(const char* title) {
    ProductTitle() = title != nullptr ? title : "";
}

const char* UIBRIDGE::GetLauncherName() {
    return "KWLAUNCH.EXE";
}

const char* UIBRIDGE::GetBatchFileName() {
    return "KW_BATCH.KWB";
}

std::uint32_t UIBRIDGE::HandleError(KWERRORHANDLE handle) {
    KWERROR* error = HandleToError(handle);
    if (error == nullptr)
        return 0;
    // At most two details travel as message arguments; for example, five details still give
    // argCount 2.
    std::uint32_t n = DetailCount(error);
    std::uint32_t argCount = n < 2 ? n : 2;
    std::uintptr_t arg1 = error->Detail(0), arg2 = error->Detail(1);
    // A zero Value marks a plain error: it is shown, and no question is asked.
    if (error->Value() == 0) {
        ShowMessage(error->Code(), error->Class(), argCount, arg1, arg2);
        return 0;
    }
    // A question: for cross-linked files the details are the options.
    std::uint32_t options[64] = {};
    std::uint32_t optionCount = 0;
    // For a cross-linked file, up to 64 details become the question's options (70 details give
    // 64), and no message arguments are passed.
    if (error->Code() == ERR_CROSS_LINKED && n != 0) {
        optionCount = n < 64 ? n : 64;
        for (std::uint32_t i = 0; i < optionCount; ++i)
            options[i] = error->Detail(i);
        argCount = 0;
    }
    std::uint32_t chosen = 0;
    std::uint32_t answer = Reserved8(error->Code(), error->Class(), argCount, arg1, arg2,
                                     optionCount != 0 ? options : nullptr, optionCount, &chosen);
    // Answer 0 means the question was declined: Reserved9 gets 0 and nothing is resolved.
    if (answer == 0) {
        Reserved9(0);
        return 0;
    }
    *error->Answer() = answer;
    // A fix counts as done only when ResolveError returns 0 and the status reads 1; otherwise a
    // "cannot fix" message is shown, carrying the error's code as its one argument.
    if (error->ResolveError(nullptr) == 0 && *error->Status() == 1) {
        Reserved9(1);
    } else {
        Reserved9(0);
        ShowMessage(ERR_CANNOT_FIX, UIB_ERROR_FLAGS, 1, error->Code(), 0);
    }
    return 0;
}

std::uint32_t BridgeIconKind(std::uint32_t flags) {
    // Only the top four bits choose the icon; for example, 0x20000041 gives the warning kind, and
    // bits with no match give the automatic kind.
    switch (flags & 0xF0000000) {
    case MB_ENGINE_INFORMATION:
        return UI_KIND_INFORMATION;
    case MB_ENGINE_WARNING:
        return UI_KIND_WARNING;
    case MB_ENGINE_QUESTION:
        return UI_KIND_CONFIRMATION;
    case MB_ENGINE_ERROR:
        return UI_KIND_ERROR;
    default:
        return UI_KIND_AUTO;
    }
}

std::uint32_t BridgeButtons(std::uint32_t flags) {
    std::uint32_t set = 0;
    // A and B together give set 5, B alone gives 4 and A alone gives 1. The 0x1A bits are copied
    // as they are, and the extra button adds 0x200; for example, flags 0x45 give 0x205.
    if ((flags & MB_ENGINE_BUTTONS_B) && (flags & MB_ENGINE_BUTTONS_A))
        set = 5;
    else if (flags & MB_ENGINE_BUTTONS_B)
        set = 4;
    else if (flags & MB_ENGINE_BUTTONS_A)
        set = 1;
    set |= flags & MB_ENGINE_PASSED_ON;
    if (flags & MB_ENGINE_EXTRA_BUTTON)
        set |= 0x200;
    return set;
}

std::uint32_t BridgeDefaultButton(std::uint32_t flags) {
    const std::uint32_t bits[] = {0x1000, 0x4000, 0x10000, 0x8000, 0x2000};
    const std::uint32_t buttons[] = {1, 3, 5, 4, 2};
    // The first bit in this order wins; flags holding both 0x2000 and 0x4000 give button 3.
    for (std::size_t i = 0; i < 5; ++i)
        if (flags & bits[i])
            return buttons[i];
    return 0;
}

std::uint32_t BridgeAnswer(std::uint32_t answer) {
    switch (answer) {
    case UI_ANSWER_CANCEL:
        return BRIDGE_ANSWER_CANCEL;
    case UI_ANSWER_ABORT:
    case UI_ANSWER_NONE:
        return answer;
    // Codes 4 and 5 swap places between the two numberings.
    case 4:
        return 5;
    case 5:
        return 4;
    case UI_ANSWER_YES:
        return BRIDGE_ANSWER_YES;
    default:
        return BRIDGE_ANSWER_NO;
    }
}

UIBridgeThunk::UIBridgeThunk() {
    gCurrent = this;
    // The tick callback is registered only when the AsyncMouseMovement feature is nonzero; a zero
    // result leaves registered_ at 0, so the destructor skips unregistering.
    if (GetFeatureInt("VTFeatures", "AsyncMouseMovement", 0) != 0)
        registered_ = static_cast<std::uint32_t>(RegisterCallback(Tick, this));
}

UIBridgeThunk::~UIBridgeThunk() {
    if (registered_ != 0)
        UnregisterCallback(Tick, this);
    // The check keeps a thunk built later as the current bridge.
    if (gCurrent == this)
        gCurrent = nullptr;
}

void UIBridgeThunk::Tick(void*) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    (void)std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::uint32_t UIBridgeThunk::MessageBox(const char* text, std::uint32_t flags,
                                        const char* caption) {
    // A null text or caption is shown as an empty string.
    KWString t(text != nullptr ? text : ""), c(caption != nullptr ? caption : "");
    UIInterface* ui = kwGetUIInterface();
    // A notice is only shown and always returns 0, whatever button flags it carries.
    if (flags & MB_ENGINE_NOTICE) {
        ui->ShowMessage(c, t, BridgeIconKind(flags));
        return 0;
    }
    return BridgeAnswer(ui->AskQuestion(c, t, BridgeIconKind(flags), BridgeDefaultButton(flags),
                                        BridgeButtons(flags)));
}

void UIBridgeThunk::Reserved6() {
    kwGetUIInterface()->Reserved1();
}

std::uint32_t UIBridgeThunk::ShowMessage(kwRet code, std::uint32_t flags, std::uint32_t argCount,
                                         std::uintptr_t arg1, std::uintptr_t arg2) {
    // Any count of two or more is sent as two numbers.
    std::uint32_t kind = argCount == 0   ? KW_ARG_NONE
                         : argCount == 1 ? KW_ARG_ONE_NUMBER
                                         : KW_ARG_TWO_NUMBERS;
    return kwShowErrorMessage(code, flags, kind, arg1, arg2);
}

UIBRIDGE* kwGetUIBridge() {
    // The silent bridge lives for the whole program, so callers may keep the pointer while no
    // thunk exists.
    static UIBRIDGE silent;
    return gCurrent != nullptr ? gCurrent : &silent;
}
