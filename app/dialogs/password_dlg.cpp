/*
 * Asks for the password of a protected image or partition in a small modal form. The constructor
 * builds a message, a hidden path line, a masked password box and OK and Cancel buttons. A caller
 * may name what is asking with SetAsking, and after an accepted run reads the typed text back with
 * Password.
 */
#include "app/dialogs/password_dlg.h"

#include "app/dialogs/eliding_label.h"
#include "app/engine_dialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace kw::app {

TfrmPassword::TfrmPassword(QWidget* owner) : TlngForm(owner) {
    setObjectName("TfrmPassword");
    setWindowTitle("Supply Password");
    btnOK = new QPushButton("OK", this);
    btnOK->setObjectName("btnOK");
    // As the default button, OK is pressed by Enter in the password box.
    btnOK->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    lblMessage = new QLabel("This image is password protected.", this);
    lblMessage->setObjectName("lblMessage");
    lblMessage->setWordWrap(true);
    lblImage = new ElidingLabel(this);
    lblImage->setObjectName("lblImage");
    // Stays hidden until SetAsking gives it a path that is not empty.
    lblImage->hide();
    edtPassword = new QLineEdit(this);
    edtPassword->setObjectName("edtPassword");
    // The typed characters are masked on screen; Password still returns the plain text.
    edtPassword->setEchoMode(QLineEdit::Password);
    lblPassword = new QLabel("&Password:", this);
    lblPassword->setObjectName("lblPassword");
    lblPassword->setBuddy(edtPassword);

    auto* grid = new QGridLayout(this);
    grid->addWidget(lblMessage, 0, 0, 1, 2);
    grid->addWidget(lblImage, 1, 0, 1, 2);
    grid->addWidget(lblPassword, 2, 0);
    grid->addWidget(edtPassword, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    grid->addLayout(buttons, 3, 0, 1, 2);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Its title is not cut in the title bar.
    setMinimumWidth(std::max(320, TitleBarWidth(*this)));
    // The password box gets the focus when the form is first shown.
    edtPassword->setFocus();
    FormSetup();
}

void TfrmPassword::SetAsking(const QString& path, bool partition) {
    lblMessage->setText(partition ? "This partition is password protected:"
                                  : "This image is password protected:");
    lblImage->setText(path);
    // An empty path hides the line again, leaving only the message above the password box.
    lblImage->setVisible(!path.isEmpty());
}

QString TfrmPassword::Password() const {
    // Returned as typed, with nothing trimmed, whether the dialog was accepted or not.
    return edtPassword->text();
}

} // namespace kw::app
