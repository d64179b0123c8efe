// kelmsigner: the signer's window.
#include <QApplication>

#include "app/MainForm.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kelm Signer"));
  QApplication::setDesktopFileName(QStringLiteral("kelmsigner"));
  kelm::TMainForm form;
  form.ShowCentredMaximised();
  return QApplication::exec();
}
