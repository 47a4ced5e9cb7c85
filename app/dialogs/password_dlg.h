// The password prompt shown when an image is password protected.
#pragma once

#include "app/lng_form.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kw::app {

class TfrmPassword final : public TlngForm {
    Q_OBJECT
public:
    explicit TfrmPassword(QWidget* owner = nullptr);
    QString Password() const;
    // Names what asks: the image's path (or a partition's, partition set),
    // on a line of its own, cut in its folders where it does not fit.
    void SetAsking(const QString& path, bool partition);

    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* lblMessage = nullptr;
    QLabel* lblImage = nullptr; // the path of what asks; hidden until set
    QLineEdit* edtPassword = nullptr;
    QLabel* lblPassword = nullptr;
};

} // namespace kw::app
