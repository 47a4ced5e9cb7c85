/*
 * Serves the library's UI callbacks: media prompts, two progress windows and password requests.
 * Each public callback runs its ...Here twin on the window thread through InWindowThread and hands
 * the result back, so every box is made on that thread. The verify window lives in VtfeProgDlg and
 * the image-access window in ExtImgProgDlg. Each is made on first use and disposed at its end
 * call, and cancelling the image-access window also cancels the verify. Passwords are kept on the
 * image or partition item the callback serves: the remembered one is tried first, then the user is
 * asked.
 */
#include "app/ui_callback.h"

#include "app/app_info.h"
#include "app/dialogs/password_dlg.h"
#include "app/dialogs/progress_dlg.h"
#include "app/explorer/explorer_utils.h"
#include "app/explorer/vtfe_kwi.h"
#include "app/explorer/vtfe_prt.h"
#include "app/ui_services.h"
#include "app/window_thread.h"

#include <QProgressBar>
#include <QTreeWidgetItem>

#include <cmath>

namespace kw::app {
namespace {

// Passwords are cut to 64 UTF-16 units both when entered and when converted, so longer input is
// truncated.
constexpr int kPasswordUnits = 64;

// Shared first paragraph of the opening prompts: %1 takes the file's path, and the prompt's own %2
// takes the drive.
const char* const kNeedsOpening = "File %1 needs to be opened.\n\n";

// The window has no parent, and the caller owns it until Dispose.
TVtfeProgDlg* ShowNewProgress() {
    auto* dlg = new TVtfeProgDlg(nullptr);
    dlg->show();
    return dlg;
}

// The caller's pointer is set to null, so later callbacks see no window and make a new one if they
// need it.
void Dispose(TVtfeProgDlg*& dlg) {
    dlg->hide();
    delete dlg;
    dlg = nullptr;
}

} // namespace

// Copies at most 64 UTF-16 units of text, and c_str() of the result gives the library a terminated
// string.
std::u16string PasswordUnits(const QString& text) {
    const QString cut = text.left(kPasswordUnits);
    return std::u16string(reinterpret_cast<const char16_t*>(cut.utf16()), size_t(cut.size()));
}

std::u16string OlderPasswordUnits(const QString& text) {
    std::u16string units = PasswordUnits(text);
    for (char16_t& u : units)
        u = u > 127 ? u'?' : u;
    return units;
}

// The first two characters, for example "A:" from "A:\set.kwi". A path without a drive letter
// still yields its first two characters.
QString VTFE_UI_CALLBACK::GetDrive(const QString& path) {
    return path.left(2);
}

uint32_t VTFE_UI_CALLBACK::AskMedia(const QString& format, const char* path) {
    return InWindowThread([&] { return AskMediaHere(format, path); });
}

uint32_t VTFE_UI_CALLBACK::AskMediaHere(const QString& format, const char* path) {
    const QString p = QString::fromUtf8(path);
    // %1 takes the path and %2 the drive, and the finished text is cut to 400 characters.
    const QString text = QString(format).arg(p, GetDrive(p)).left(400);
    const MsgAnswer a = ui_.Message(text, kAppTitle, MsgIcon::Information, MsgButtons::OkCancel);
    // Lets pending window events run after the box closes, before control returns to the library.
    ui_.ProcessEvents();
    // OK or Yes gives 1. Cancel, closing the box or any other answer gives 0.
    return a == MsgAnswer::Ok || a == MsgAnswer::Yes ? 1 : 0;
}

// The number takes the format's first place; the path and drive the others.
uint32_t VTFE_UI_CALLBACK::AskMediaNumbered(const QString& format, const char* path,
                                            uint32_t number) {
    // "Insert media %1 containing file %2 into drive %3." with number 3 becomes "Insert media 3
    // containing file %2 into drive %3.", and AskMedia then fills its two lowest places with the
    // path and the drive.
    return AskMedia(QString(format).arg(number), path);
}

uint32_t VTFE_UI_CALLBACK::AskNewMediaForCreate(const char* path) {
    return AskMedia("File %1 is being created.\n\nInsert a new media into drive %2.", path);
}

uint32_t VTFE_UI_CALLBACK::AskFirstMediaForUpdate(const char* path) {
    return AskMedia("File %1 needs to be updated.\n\nReinsert first media of the image set into "
                    "drive %2.",
                    path);
}

uint32_t VTFE_UI_CALLBACK::AskFirstMedia(const char* path) {
    return AskMedia(
        QString(kNeedsOpening) + "Insert the first media of the image set into drive %2.", path);
}

uint32_t VTFE_UI_CALLBACK::AskLastMedia(const char* path) {
    return AskMedia(
        QString(kNeedsOpening) + "Insert the last media of the image set into drive %2.", path);
}

uint32_t VTFE_UI_CALLBACK::AskNextMedia(const char* path) {
    return AskMedia(QString(kNeedsOpening) + "Insert the next media in drive %2.", path);
}

uint32_t VTFE_UI_CALLBACK::AskMediaWithFile(const char* path) {
    return AskMedia("Insert the media containing file %1 into drive %2.", path);
}

uint32_t VTFE_UI_CALLBACK::AskNewMediaNumber(const char* path, uint32_t number) {
    return AskMediaNumbered("Insert a new media %1 for file %2 into drive %3.", path, number);
}

uint32_t VTFE_UI_CALLBACK::AskMediaNumber(const char* path, uint32_t number) {
    return AskMediaNumbered("Insert media %1 containing file %2 into drive %3.", path, number);
}

void VTFE_UI_CALLBACK::WrongMedia(const char* path) {
    InWindowThread([&] { WrongMediaHere(path); });
}

// The path is received but the message does not name it.
void VTFE_UI_CALLBACK::WrongMediaHere(const char*) {
    ui_.Message("The media does not contain the correct file.", kAppTitle, MsgIcon::Information,
                MsgButtons::Ok);
    ui_.ProcessEvents();
}

// ---- progress of a verify (VtfeProgDlg) and of the image access (ExtImgProgDlg)

void VTFE_UI_CALLBACK::ProgressBegin() {
    InWindowThread([&] { ProgressBeginHere(); });
}

void VTFE_UI_CALLBACK::ProgressBeginHere() {
    // A begin while a verify window is still up replaces that window instead of stacking a second
    // one.
    if (VtfeProgDlg != nullptr)
        Dispose(VtfeProgDlg);
    VtfeProgDlg = ShowNewProgress();
    // Without an item the window shows only "Verifying" and no path.
    if (item_ != nullptr)
        VtfeProgDlg->SetMessage(ShownPath(item_->Host()->Vfs(), item_->Path()));
    VtfeProgDlg->SetItemText("Verifying");
}

uint32_t VTFE_UI_CALLBACK::ProgressStep(uint32_t total, uint32_t done) {
    return InWindowThread([&] { return ProgressStepHere(total, done); });
}

uint32_t VTFE_UI_CALLBACK::ProgressStepHere(uint32_t total, uint32_t done) {
    // A step with no begin before it still gets a window, made at the first step.
    if (VtfeProgDlg == nullptr) {
        VtfeProgDlg = ShowNewProgress();
        ui_.ProcessEvents();
    }
    VtfeProgDlg->SetDone(done, total);
    ui_.ProcessEvents();
    // Returns 0 once the window was cancelled, else 1.
    return VtfeProgDlg->Cancelled() ? 0 : 1;
}

void VTFE_UI_CALLBACK::ProgressEnd() {
    InWindowThread([&] { ProgressEndHere(); });
}

void VTFE_UI_CALLBACK::ProgressEndHere() {
    // An end with no window, either never begun or already ended, does nothing.
    if (VtfeProgDlg == nullptr)
        return;
    VtfeProgDlg->ProgBar->setValue(100);
    Dispose(VtfeProgDlg);
    ui_.ProcessEvents();
}

uint32_t VTFE_UI_CALLBACK::Progress(uint32_t low, uint32_t high, uint32_t current) {
    return InWindowThread([&] { return ProgressHere(low, high, current); });
}

uint32_t VTFE_UI_CALLBACK::ProgressHere(uint32_t low, uint32_t high, uint32_t current) {
    if (ExtImgProgDlg == nullptr) {
        ExtImgProgDlg = ShowNewProgress();
        ui_.ProcessEvents();
    }
    // Maps current within low..high to a percent rounded up. For example, low 10, high 30 and
    // current 15 give ceil(5*100/20) = 25. Current at or below low gives 0, a result over 100 is
    // held at 100, and high at or below low uses a span of 1.
    const double span = high > low ? double(high - low) : 1.0;
    const double at = current > low ? double(current - low) : 0.0;
    ExtImgProgDlg->ProgBar->setValue(int(std::min(100.0, std::ceil(at * 100.0 / span))));
    ui_.ProcessEvents();
    const bool cancelled = ExtImgProgDlg->Cancelled();
    // Cancelling the image-access window also cancels a running verify, so both stop together.
    if (cancelled && VtfeProgDlg != nullptr)
        VtfeProgDlg->CancelBtnClick();
    return cancelled ? 0 : 1;
}

uint32_t VTFE_UI_CALLBACK::EndProgress() {
    return InWindowThread([&] { return EndProgressHere(); });
}

uint32_t VTFE_UI_CALLBACK::EndProgressHere() {
    // With no window nothing can have been cancelled, so the answer is 1.
    if (ExtImgProgDlg == nullptr)
        return 1;
    ExtImgProgDlg->ProgBar->setValue(100);
    // Read before Dispose deletes the window.
    const bool ok = !ExtImgProgDlg->Cancelled();
    Dispose(ExtImgProgDlg);
    ui_.ProcessEvents();
    return ok ? 1 : 0;
}

// ---- passwords

QString VTFE_UI_CALLBACK::RememberedPassword() const {
    // Returns an image's own password. For a partition it returns its own, else the password of
    // the image item at its tree node's parent. Any other kind, or no item, gives an empty string.
    if (item_ == nullptr)
        return {};
    if (item_->Kind() == KIND_IMAGE)
        return static_cast<VtfeKWI*>(item_)->GetPassword();
    if (item_->Kind() != KIND_PARTITION)
        return {};
    auto* part = static_cast<VtfePrt*>(item_);
    if (!part->GetPassword().isEmpty())
        return part->GetPassword();
    VtfeItem* image = part->Node() != nullptr ? VtfeItem::OfNode(part->Node()->parent()) : nullptr;
    return image != nullptr && image->Kind() == KIND_IMAGE
               ? static_cast<VtfeKWI*>(image)->GetPassword()
               : QString();
}

// Stores the password on the item itself only, so a partition's password is not copied up to its
// image.
void VTFE_UI_CALLBACK::RememberPassword(const QString& text) {
    if (item_ != nullptr && item_->Kind() == KIND_IMAGE)
        static_cast<VtfeKWI*>(item_)->SetPassword(text);
    else if (item_ != nullptr && item_->Kind() == KIND_PARTITION)
        static_cast<VtfePrt*>(item_)->SetPassword(text);
}

bool VTFE_UI_CALLBACK::ShowPasswordDialog(QString* text, int attempts) {
    // After a failed user entry, an invalid-password box is shown before the form appears again.
    if (attempts != 0)
        ui_.Message("Password entered is not valid for this image. (Passwords are case-sensitive)",
                    "Invalid Password", MsgIcon::Error, MsgButtons::Ok);
    TfrmPassword form(nullptr);
    // The form names the image (or the partition) that asks.
    if (item_ != nullptr && item_->Host() != nullptr &&
        (item_->Kind() == KIND_IMAGE || item_->Kind() == KIND_PARTITION))
        form.SetAsking(ShownPath(item_->Host()->Vfs(), item_->Path()),
                       item_->Kind() == KIND_PARTITION);
    // Any result but Accepted gives false and leaves *text as it was.
    if (ui_.ShowModal(form) != QDialog::Accepted)
        return false;
    *text = form.Password().left(kPasswordUnits);
    // The entry is remembered before it is tried, so even a wrong entry replaces the remembered
    // password.
    RememberPassword(*text);
    return true;
}

// The remembered password first, then the user's; each text is tried in its
// UTF-16 form and, when that differs, in the older form.
uint32_t VTFE_UI_CALLBACK::AskPassword(PASSWORD_SINK* sink) {
    return InWindowThread([&] { return AskPasswordHere(sink); });
}

uint32_t VTFE_UI_CALLBACK::AskPasswordHere(PASSWORD_SINK* sink) {
    QString candidate = RememberedPassword();
    // With a remembered password, the first round tries it without asking the user.
    bool ask = candidate.isEmpty();
    int attempts = 0;
    for (;;) {
        if (ask && !ShowPasswordDialog(&candidate, attempts))
            return 0;
        const std::u16string units = PasswordUnits(candidate);
        const std::u16string older = OlderPasswordUnits(candidate);
        // A nonzero result from TryPassword means the password was accepted. The older form is
        // tried only when it differs, which happens when the text has units above 127.
        if (sink->TryPassword(units.c_str()) != 0 ||
            (older != units && sink->TryPassword(older.c_str()) != 0))
            return 1;
        // If the remembered password fails, the user is asked from then on. That failure is not
        // counted, so the first form shows no invalid-password box.
        if (!ask) {
            ask = true;
            ui_.Message("Image file contains multiple passwords; enter additional password.",
                        "Additional Passwords", MsgIcon::Information, MsgButtons::Ok);
        } else {
            // The loop ends only on an accepted password or a cancelled form, with no cap on
            // attempts.
            ++attempts;
        }
    }
}

} // namespace kw::app
