// kelmsigner: the signer's window.
#include <QApplication>

#include "app/MainForm.h"
#include "core/SignalCleanup.h"

int main(int argc, char** argv) {
  // Ended from its terminal while writing, the window leaves no temporary file behind.
  kelm::InstallSignalCleanup();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kelm Signer"));
  QApplication::setDesktopFileName(QStringLiteral("kelmsigner"));
  kelm::TMainForm form;
  form.ShowCentredMaximised();
  return QApplication::exec();
}
