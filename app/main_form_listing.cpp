// The contents list filled in slices: a large folder's listing runs a slice
// at a time from the event loop, so the window stays responsive; the status
// bar's progress line shows how far it is, and Esc, its Stop button or
// another selection stop it with the rows so far kept.
#include "app/explorer/explorer_utils.h"
#include "app/main_form.h"
#include "app/status_progress.h"

#include <QLocale>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

namespace kw::app {

void TMainForm::SetupListing() {
    ListingTimer = new QTimer(this);
    ListingTimer->setObjectName("ListingTimer");
    ListingTimer->setInterval(0);
    connect(ListingTimer, &QTimer::timeout, this, &TMainForm::RunListingSlice);
    ListingProgressLine = new StatusProgress(StatusBar);
    StatusBar->addPermanentWidget(ListingProgressLine);
}

void TMainForm::ListingStarts(VtfeItem*) {
    StatusBar->clearMessage();
    if (listingItem_ != nullptr)
        listingItem_->StopListing(false); // its rows are about to go
}

void TMainForm::ListingPending(VtfeItem* item) {
    listingItem_ = item;
    ListingProgressLine->Begin(QString());
    ListingProgressLine->SetItemText(ShownPath(vfs_, item->Path()));
    ShowListingProgress();
    ListingTimer->start();
}

void TMainForm::ListingEnded(VtfeItem* item, ListingEnd end) {
    if (item != listingItem_)
        return; // ended within the call that started it
    listingItem_ = nullptr;
    inListingSlice_ = false; // the next listing may run while this one's last word is shown
    ListingTimer->stop();
    ListingProgressLine->End();
    // Said until the list is filled again: a part of the folder is shown.
    if (end == ListingEnd::Stopped && item->List() != nullptr)
        StatusBar->showMessage(
            QString("Listing stopped: %1 entries shown, not all. Refresh lists the folder again.")
                .arg(QLocale().toString(item->List()->topLevelItemCount())));
}

void TMainForm::RunListingSlice() {
    if (listingItem_ == nullptr || inListingSlice_) {
        if (listingItem_ == nullptr)
            ListingTimer->stop();
        return;
    }
    if (ListingProgressLine->Cancelled()) {
        listingItem_->StopListing();
        return;
    }
    inListingSlice_ = true;
    const bool more = listingItem_->ContinueListing();
    inListingSlice_ = false;
    if (more && listingItem_ != nullptr)
        ShowListingProgress();
}

void TMainForm::StopContentsListing() {
    if (listingItem_ != nullptr)
        listingItem_->StopListing();
}

void TMainForm::ShowListingProgress() {
    const ListingProgress p = listingItem_->Progress();
    const QLocale locale;
    ListingProgressLine->SetMessage(
        p.reading
            ? QString("Reading the folder: %1 entries").arg(locale.toString(qulonglong(p.done)))
            : QString("Listing %1 of %2 entries")
                  .arg(locale.toString(qulonglong(p.done)), locale.toString(qulonglong(p.total))));
    ListingProgressLine->SetDone(p.done, p.reading ? 0 : p.total);
}

} // namespace kw::app
