// MainForm: TMainForm, the Qt window of the signer. It lays out the inputs at the design size
// 870 x 545, collects one TSigningRequest per click on "Generate" and hands it to the workflow,
// which owns the three signers for the life of the window. Several files to sign (chosen together,
// written as "a" "b", or a folder) are signed into the output folder by a TBatchSigner, with the
// password asked once; a list in a window of its own shows each file's state meanwhile. "Verify…"
// (clicked, or a file dropped on it) shows the report `kelmsign verify` prints for a signed file,
// in a dialog. A PAdES signature can be made visible: "Visible on page N at ..." with a page
// outline of the file's proportions at the top right, where the user drags its rectangle. Below
// the inputs, the signature's baseline level and the time-stamp authority's URL
// apply to one file and to several alike.
//
// A failed click shows the exception's message in an error box and leaves the inputs as they
// were; nothing else is thrown out of the window. Owns its child widgets (Qt parent ownership)
// and the workflow.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/BatchSigning.h"
#include "app/SigningWorkflow.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QSpinBox;
class QDialog;
class QTableWidget;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kelm {

class TMainForm : public QWidget, private IPasswordPrompt {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* Parent = nullptr);
  ~TMainForm() override;

  // Centred on its screen, then maximised.
  void ShowCentredMaximised();

  // Chooses the path for a clicked edit; an empty result keeps the edit's text. The default runs
  // the file-open dialog (for the files to sign one that takes several, given back as "a" "b"),
  // and for the signed file's name a save dialog (which accepts a name that does not exist yet
  // and asks before replacing one that does), or a folder dialog when several files are to be
  // signed; tests may replace it.
  std::function<QString(QLineEdit*)> ChooseFile;
  // Chooses a file to open for "Verify…" (the signed file, then the file a detached signature
  // covers when the verifier needs it) under the given caption; empty when cancelled. The default
  // runs the file-open dialog; tests may replace it.
  std::function<QString(const QString&)> ChooseFileToVerify;
  // For "Extend…": the level asked ("B-T", "B-LT" or "B-LTA"; empty when cancelled), and the
  // extended file's name (the save dialog by default). The signed file and a detached
  // signature's original are chosen through ChooseFileToVerify. Tests may replace them.
  std::function<QString()> ChooseExtendLevel;
  std::function<QString()> ChooseExtendedFile;
  // Asks which of a token's signing certificates to use; returns its index or -1 when the user
  // cancels. The default shows a list box; tests replace it.
  std::function<int32_t(const std::vector<TTokenCertificate>&)> ChooseCertificate;

  TSigningWorkflow& Workflow() { return FWorkflow; }

 public slots:
  void GenerateBtnClick();
  void VerifyBtnClick();
  void ExtendBtnClick();

 protected:
  void resizeEvent(QResizeEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  TSecret AskPassword(const std::string& Title, const std::string& Prompt) override;
  bool AcceptInvalidCertificate(const std::string& Problem) override;
  QString ChooseOutputFile();
  QString ChooseFilesToSign();
  // The files the "file to sign" edit names when it names several (or a folder); empty for one.
  std::vector<std::string> BatchInputs() const;
  // Signs Inputs into the folder of R's output, showing each file's state in the batch list.
  void SignBatch(TSigningRequest R, const std::vector<std::string>& Inputs);
  void ShowBatchList(const std::vector<TBatchItem>& Items);
  int32_t AskCertificate(const std::vector<TTokenCertificate>& Certs);
  QGroupBox* RadioGroup(const char* Name, const QString& Caption, const QStringList& Items,
                        int Columns, QRect Geometry, QButtonGroup*& Group);
  QLabel* Label(const char* Name, const QString& Text, int Left, int Top, bool Bold);
  QLineEdit* Edit(const char* Name, int Left, int Top);
  void EditClick(QLineEdit* Edit);
  void FormResize();
  // Enables the choices that apply to the chosen standard and moves a selection off one that
  // does not (Enveloped with CAdES), so that "Generate" never fails on them.
  void ShowApplicableChoices();
  // The drop-down of the chosen PDF's empty signature fields, after "New field".
  void LoadPdfFields();
  // When the edits fill more than one key source, asks which to use and clears the others in R;
  // false when the user cancels.
  bool ChooseOneKeySource(TSigningRequest& R);
  TSigningRequest Request() const;
  // Verifies Path, asking for the file a detached signature covers when the verifier needs it,
  // and shows the report; a failure goes to the error box.
  void VerifySignedFile(const QString& Path);
  void ShowVerification(const QString& Path, const std::string& Verdict, const std::string& Text);

  TSigningWorkflow FWorkflow;
  TBatchSigner FBatch;
  QDialog* FBatchDialog = nullptr;
  QTableWidget* FBatchList = nullptr;
  QButtonGroup* FStandard = nullptr;
  QButtonGroup* FType = nullptr;
  QButtonGroup* FTemplate = nullptr;
  QButtonGroup* FRole = nullptr;
  QButtonGroup* FLevel = nullptr;
  QLineEdit* FEdits[7] = {};
  QLineEdit* FTsaUrl = nullptr;
  // A PDF signature's reason, location and field, in place of the XML choices.
  QGroupBox* FPdfBox = nullptr;
  QLineEdit* FReason = nullptr;
  QLineEdit* FLocation = nullptr;
  QComboBox* FField = nullptr;
  QLabel* FResultLabel = nullptr;
  QPushButton* FGenerateBtn = nullptr;
  QPushButton* FVerifyBtn = nullptr;
  QPushButton* FExtendBtn = nullptr;
  QToolButton* FShowPin = nullptr;
  QProgressBar* FProgress = nullptr;
  // A visible PDF signature: on which page, and the page's outline where its rectangle is drawn.
  QCheckBox* FVisible = nullptr;
  QSpinBox* FVisiblePage = nullptr;
  int FPreviewPage = 1;
  QLabel* FVisibleAt = nullptr;
  class TPagePreview* FPreview = nullptr;
  // Shows the chosen page of the file to sign (A4 when it cannot be read) in the preview.
  void ShowPreviewPage();
  void ShowVisibleRect();
};

}  // namespace kelm
