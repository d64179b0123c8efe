/*
 * Builds and runs the signer's main window, which holds radio groups, path edits, PDF options, a
 * page preview, and buttons that sign, verify and extend files. The constructor places every
 * widget at a fixed design position and wires its signals; clicking a path edit opens a dialog
 * through the ChooseFile family of function members. Generate turns the widgets into a
 * TSigningRequest through Request and settles on one key source. It then either signs one file
 * through FWorkflow on the window's thread, or hands a list of files to FBatch on a worker thread
 * while a local event loop keeps the window live. Verify and Extend pick a file, run the checker
 * or the extender, and show the verdict or the error.
 */
#include "app/MainForm.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "app/ExtendCommand.h"
#include "app/VerifyReport.h"
#include "core/errorlist.h"
#include "pdf/PdfAppearance.h"

namespace kelm {

namespace {

// The edits start at this column and keep this margin to the right edge.
constexpr int kEditLeft = 179;
// Height of every path edit and of the level row; resizeEvent keeps the edits at this height while
// it stretches their width.
constexpr int kEditHeight = 23;
// The window's starting size, against which the fixed positions below and in the constructor were
// laid out.
constexpr int kDesignWidth = 870;
constexpr int kDesignHeight = 545;
// The room a 683-wide edit leaves to the right of the design window: 870 - 179 - 683 = 8 pixels,
// which resizeEvent keeps at any width.
constexpr int kEditRightMargin = kDesignWidth - kEditLeft - 683;
// The level and the time-stamp authority share one row under the inputs and the button.
constexpr int kLevelTop = 510;
// The URL edit starts here and, like the path edits, stretches on resize to the same right margin.
constexpr int kTsaUrlLeft = 600;

// Uses the design face at 9 points when it is installed; otherwise takes the system's general
// font, with a sans-serif hint and the same point size.
QFont WindowFont() {
  if (QFontDatabase::families().contains(QStringLiteral("Segoe UI"))) {
    return QFont(QStringLiteral("Segoe UI"), 9);
  }
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setStyleHint(QFont::SansSerif);
  f.setPointSize(9);
  // The usual default sans faces run wider than the design font: their semi-condensed face keeps
  // the longest caption of a label clear of the edits.
  f.setStretch(QFont::SemiCondensed);
  return f;
}

// Takes the font by value, so the caller's font stays as it is and only the returned copy is bold.
QFont Bold(QFont F) {
  F.setBold(true);
  return F;
}

// What the item a radio group has selected stands for; empty when none is selected.
template <class T, size_t N>
std::optional<T> Selected(const QButtonGroup* Group, const T (&Items)[N]) {
  // checkedId is -1 when nothing is checked, and an id past the end of Items also gives no value,
  // so the array is never read out of range. Example: Enveloped checked in FType gives id 2, and
  // the result is Items[2].
  const int id = Group->checkedId();
  if (id < 0 || static_cast<size_t>(id) >= N) {
    return std::nullopt;
  }
  return Items[id];
}

// The one local file a drag carries; empty for anything else.
QString DraggedFile(const QMimeData* Data) {
  // No URLs, several URLs, or a single remote URL all give the empty string, which the verify
  // button reads as a drag it refuses.
  if (Data == nullptr || !Data->hasUrls() || Data->urls().size() != 1 ||
      !Data->urls().front().isLocalFile()) {
    return QString();
  }
  return Data->urls().front().toLocalFile();
}

// The paths of the "file to sign" edit: several as the file dialog writes them ("a" "b"), else the
// whole text.
QStringList NamedFiles(const QString& Text) {
  // Unquoted text, even text with spaces in it, counts as a single path.
  if (!Text.trimmed().startsWith(QLatin1Char('"'))) {
    return {Text};
  }
  QStringList files;
  // Example: "a.xml" "b.xml" splits on the quote mark into "", "a.xml", " ", "b.xml", "", and the
  // odd indexes 1 and 3 give the two paths.
  const QStringList parts = Text.split(QLatin1Char('"'));
  // Odd parts are inside the quotes, even ones the spaces between them.
  for (int i = 1; i < parts.size(); i += 2) {
    // A pair of empty quotes names nothing and is skipped, so the list can end up shorter than the
    // number of quoted parts.
    if (!parts[i].isEmpty()) {
      files << parts[i];
    }
  }
  return files;
}

// False when stat fails, such as for a path that does not exist, as well as for anything that is
// not a directory.
bool IsFolder(const std::string& Path) {
  struct stat st {};
  return stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The page as an outline of its proportions, where a drag draws the signature's rectangle. Page
// coordinates are PDF units from the lower-left corner of the page as a viewer shows it.
class TPagePreview : public QWidget {
 public:
  // The cross cursor marks the widget as a place to drag on; the drag itself is handled by the
  // mouse events below.
  explicit TPagePreview(QWidget* Parent) : QWidget(Parent) {
    setObjectName(QStringLiteral("PagePreview"));
    setCursor(Qt::CrossCursor);
    setToolTip(QStringLiteral("Drag the signature's rectangle on the page"));
  }
  // Called only when a drag ends on mouse release, not on every move; the form uses it to refresh
  // the coordinates label.
  std::function<void()> OnChange;
  // Keeps the rectangle inside the new page; if less than one unit of width or height is left, it
  // falls back to 200 by 60 at the origin, cut down to the page. Example: a rectangle at 400,700
  // on A4 moved to a 300 by 300 page intersects to nothing, so it becomes 0,0 200 x 60.
  void SetPage(double W, double H) {
    FW = W;
    FH = H;
    FRect = FRect.intersected(QRectF(0, 0, FW, FH));
    if (FRect.width() < 1 || FRect.height() < 1) {
      FRect = QRectF(0, 0, std::min(200.0, FW), std::min(60.0, FH));
    }
    update();
  }
  QRectF Rect() const { return FRect; }
  QSizeF Page() const { return {FW, FH}; }

 protected:
  // A disabled preview shows the bare outline in the window colour. The rectangle's top edge on
  // screen comes from FH minus its upper PDF edge, turning PDF's upward y into Qt's downward y.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QRectF page = Area();
    p.fillRect(page, isEnabled() ? Qt::white : palette().window().color());
    p.setPen(Qt::gray);
    p.drawRect(page);
    if (isEnabled()) {
      const double k = Scale();
      p.fillRect(QRectF(page.left() + FRect.left() * k, page.top() + (FH - FRect.bottom()) * k,
                        FRect.width() * k, FRect.height() * k),
                 QColor(40, 90, 200, 140));
    }
  }
  // The press fixes one corner of the rectangle; each move and the release fix the opposite
  // corner.
  void mousePressEvent(QMouseEvent* E) override { FFrom = ToPage(E->position()); }
  void mouseMoveEvent(QMouseEvent* E) override { Drag(E->position(), false); }
  void mouseReleaseEvent(QMouseEvent* E) override { Drag(E->position(), true); }

 private:
  // Pixels per PDF unit, taken as the smaller of the two fits so the whole page shows, with one
  // pixel each side left for the outline. Example: the 80 by 122 widget with A4 gives min(78/595,
  // 120/842), about 0.131.
  double Scale() const { return std::min((width() - 2) / FW, (height() - 2) / FH); }
  // Centres the scaled page in the widget, so the unused margin is split evenly on the long side.
  QRectF Area() const {
    const double k = Scale();
    return QRectF((width() - FW * k) / 2, (height() - FH * k) / 2, FW * k, FH * k);
  }
  // The inverse of Area: it takes off the offset, divides by the scale and flips y. It is clamped
  // so a drag past the outline stops at the page's edge.
  QPointF ToPage(QPointF P) const {
    const QRectF a = Area();
    const double k = Scale();
    return {std::clamp((P.x() - a.left()) / k, 0.0, FW),
            std::clamp(FH - (P.y() - a.top()) / k, 0.0, FH)};
  }
  // A rectangle under 4 units in either direction is ignored, so a plain click keeps the last
  // rectangle; OnChange still runs on release.
  void Drag(QPointF At, bool Done) {
    const QRectF r = QRectF(FFrom, ToPage(At)).normalized();
    if (r.width() >= 4 && r.height() >= 4) {
      // Whole units, inside the page.
      FRect = QRectF(std::floor(r.left()), std::floor(r.top()), std::floor(r.width()),
                     std::floor(r.height()));
      update();
    }
    if (Done && OnChange) {
      OnChange();
    }
  }
  double FW = 595, FH = 842;  // A4 until a file is read
  // The default rectangle in PDF units: lower-left corner at 36,36, 200 wide and 60 high.
  QRectF FRect{36, 36, 200, 60};
  // The corner fixed by the last mouse press, already in page coordinates.
  QPointF FFrom;
};

// FWorkflow and FBatch are both built with the form itself as their argument, before any widget
// exists.
TMainForm::TMainForm(QWidget* Parent) : QWidget(Parent), FWorkflow(*this), FBatch(*this) {
  setObjectName(QStringLiteral("MainForm"));
  setFont(WindowFont());
  resize(kDesignWidth, kDesignHeight);
  setWindowTitle(QStringLiteral("Kelm Signer - "));

  // Each button's id is its caption's index, which Selected maps through kStandardItems,
  // kTypeItems, kTemplateItems and kRoleItems, so the captions must stay in the order of those
  // arrays.
  RadioGroup("SignatureStandard", "Signature Standard", {"XAdES", "CAdES", "PAdES"}, 3,
             QRect(8, 8, 441, 58), FStandard);
  RadioGroup("SignatureType", "Signature Type", {"Detached", "Enveloping", "Enveloped"}, 3,
             QRect(466, 8, 308, 58), FType);
  RadioGroup("TemplateType", "XAdES Template", {"Basic", "Spanish", "SpBBB", "SpBBBTS", "Polish"},
             5, QRect(8, 72, 441, 58), FTemplate);
  // Basic is checked from the start; the other groups get their choice elsewhere, in FormResize.
  FTemplate->button(0)->setChecked(true);
  RadioGroup("RoleType", "Role (for xSpEnveloped)", {"Supplier", "Customer", "Third Party"}, 3,
             QRect(466, 72, 308, 58), FRole);
  // A PDF signature's texts and field take the place of the XML choices when PAdES is chosen.
  FPdfBox = new QGroupBox(QStringLiteral("PDF Signature"), this);
  FPdfBox->setObjectName(QStringLiteral("PdfSignature"));
  FPdfBox->setFont(Bold(font()));
  FPdfBox->setGeometry(8, 72, 766, 58);
  auto* pdfRow = new QHBoxLayout(FPdfBox);
  pdfRow->setContentsMargins(6, 2, 4, 2);
  // Each caption label is followed by its input, and the input gets stretch 1, so the three inputs
  // share the row's spare width equally.
  auto pdfPart = [&](const char* Caption, QWidget* W, const char* Name) {
    auto* l = new QLabel(QString::fromLatin1(Caption), FPdfBox);
    l->setFont(font());
    W->setObjectName(QString::fromLatin1(Name));
    W->setFont(font());
    pdfRow->addWidget(l);
    pdfRow->addWidget(W, 1);
  };
  FReason = new QLineEdit(FPdfBox);
  FReason->setPlaceholderText(QStringLiteral("optional"));
  pdfPart("Reason", FReason, "ReasonEdit");
  FLocation = new QLineEdit(FPdfBox);
  FLocation->setPlaceholderText(QStringLiteral("optional"));
  pdfPart("Location", FLocation, "LocationEdit");
  FField = new QComboBox(FPdfBox);
  FField->setToolTip(QStringLiteral("An empty signature field of the PDF, or a new field"));
  pdfPart("Field", FField, "FieldCombo");
  FPdfBox->hide();
  // idToggled fires for the button turned off as well as for the one turned on; acting only on On
  // runs ShowApplicableChoices once per change.
  connect(FStandard, &QButtonGroup::idToggled, this, [this](int, bool On) {
    if (On) {
      ShowApplicableChoices();
    }
  });

  Label("Label1", "Enter certificate and private key file path in PKIX format", 8, 150, true);
  Label("Label2", "Private key file (PEM)", 8, 187, false);
  // Request reads FEdits by index: 0 key, 1 certificate, 2 PFX, 3 token module, 4 PIN, 5 input, 6
  // output.
  FEdits[0] = Edit("Edit1", kEditLeft, 179);
  Label("Label3", "Certificate file (PEM)", 8, 208, false);
  FEdits[1] = Edit("Edit2", kEditLeft, 208);
  Label("Label4", "Or enter PFX file path", 8, 243, true);
  Label("Label5", "PFX file path (P12)", 8, 264, false);
  FEdits[2] = Edit("Edit3", kEditLeft, 261);
  Label("Label6", "Or use a token", 8, 304, true);
  Label("Label7", "Path to token DLL (PKCS#11)", 8, 335, false);
  FEdits[3] = Edit("Edit4", kEditLeft, 327);
  Label("Label8", "PIN code or password", 8, 360, false);
  FEdits[4] = Edit("Edit5", kEditLeft, 356);
  Label("Label9", "Select file to sign", 8, 400, true);
  FEdits[5] = Edit("Edit6", kEditLeft, 400);
  Label("Label10", "Name the signed file", 8, 432, true);
  FEdits[6] = Edit("Edit7", kEditLeft, 429);
  // Every edit but the PIN's opens a file dialog.
  for (int i : {0, 1, 2, 3, 5, 6}) {
    // eventFilter turns a mouse release inside any of these edits into EditClick, which opens the
    // matching dialog.
    FEdits[i]->installEventFilter(this);
  }
  // The PIN or password is masked; a button inside the edit shows it while held down.
  FEdits[4]->setEchoMode(QLineEdit::Password);
  // The button is a child of the PIN edit; resizeEvent places it at the edit's right end and keeps
  // typed text clear of it.
  FShowPin = new QToolButton(FEdits[4]);
  FShowPin->setObjectName(QStringLiteral("ShowPinBtn"));
  FShowPin->setText(QStringLiteral("Show"));
  FShowPin->setToolTip(QStringLiteral("Hold to show what is typed"));
  FShowPin->setCursor(Qt::ArrowCursor);
  FShowPin->setFocusPolicy(Qt::NoFocus);
  connect(FShowPin, &QToolButton::pressed, this,
          [this] { FEdits[4]->setEchoMode(QLineEdit::Normal); });
  connect(FShowPin, &QToolButton::released, this,
          [this] { FEdits[4]->setEchoMode(QLineEdit::Password); });

  Label("Label11", "Signature level", 8, kLevelTop + 4, true);
  auto* levels = new QWidget(this);
  levels->setObjectName(QStringLiteral("SignatureLevel"));
  levels->setGeometry(kEditLeft, kLevelTop, 250, kEditHeight);
  levels->setFont(Bold(font()));  // as the radio groups above
  auto* row = new QHBoxLayout(levels);
  row->setContentsMargins(0, 0, 0, 0);
  // Ids 0 to 3 follow the captions' order, which Selected maps through kLevelItems.
  FLevel = new QButtonGroup(levels);
  const QStringList levelItems = {"B-B", "B-T", "B-LT", "B-LTA"};
  for (int i = 0; i < levelItems.size(); ++i) {
    auto* b = new QRadioButton(levelItems[i], levels);
    b->setObjectName(QStringLiteral("SignatureLevel") + QString::number(i));
    FLevel->addButton(b, i);
    row->addWidget(b);
  }
  // B-B is the level when the user picks none.
  FLevel->button(0)->setChecked(true);
  levels->setToolTip(QStringLiteral(
      "B-T adds a time-stamp; B-LT also the certificates and revocation data that "
      "let the signature be validated later; B-LTA an archive time-stamp over all of it"));
  // The label sits just right of the 250-pixel level row, and the URL edit follows it at
  // kTsaUrlLeft.
  Label("Label12", "Time-stamp authority URL", kEditLeft + 258, kLevelTop + 4, false);
  FTsaUrl = Edit("TsaUrlEdit", kTsaUrlLeft, kLevelTop);
  FTsaUrl->setPlaceholderText(QStringLiteral("http://"));
  FTsaUrl->setToolTip(QString::fromStdString(
      std::string(
          "RFC 3161 authority for B-T, B-LT and B-LTA; the SpBBBTS template always time-stamps, "
          "with this one or else ") +
      kDefaultTsaUrl));

  // A visible PAdES signature: the page and the rectangle dragged on the page's outline.
  FVisible = new QCheckBox(QStringLiteral("Visible on page"), this);
  FVisible->setObjectName(QStringLiteral("VisibleCheck"));
  FVisible->setGeometry(480, 148, 120, kEditHeight);
  FVisiblePage = new QSpinBox(this);
  FVisiblePage->setObjectName(QStringLiteral("VisiblePage"));
  FVisiblePage->setGeometry(600, 148, 56, kEditHeight);
  // Negative pages count from the end; the value 0 cannot stay, since the slot below turns it into
  // the other end.
  FVisiblePage->setRange(-9999, 9999);
  FVisiblePage->setValue(1);
  FVisiblePage->setToolTip(QStringLiteral("1 is the first page, -1 the last"));
  FVisibleAt = Label("VisibleAt", QString(), 662, 152, false);
  FPreview = new TPagePreview(this);
  FPreview->setGeometry(782, 8, 80, 122);
  FPreview->OnChange = [this] { ShowVisibleRect(); };
  // FPreviewPage still holds the previous value here, so its sign tells the step's direction.
  // Example: stepping down from 1 gives 0, which jumps to -1, the last page; stepping up from -1
  // gives 0, which jumps to 1. setValue re-enters this slot with the new value.
  connect(FVisiblePage, &QSpinBox::valueChanged, this, [this](int V) {
    if (V == 0) {
      // There is no page 0: the step goes on to the other end.
      FVisiblePage->setValue(FPreviewPage > 0 ? -1 : 1);
      return;
    }
    FPreviewPage = V;
    ShowPreviewPage();
  });
  // The page size is read again whenever the input path changes, so the outline follows the chosen
  // PDF.
  connect(FEdits[5], &QLineEdit::textChanged, this, [this] { ShowPreviewPage(); });
  // Fills the coordinates label for the default rectangle before any drag.
  ShowVisibleRect();

  // The text shown here is replaced after each signature, batch or extension.
  FResultLabel = Label("ResultLabel", "File successfully signed", kEditLeft, 484, true);
  FGenerateBtn = new QPushButton(QStringLiteral("Generate"), this);
  FGenerateBtn->setObjectName(QStringLiteral("GenerateBtn"));
  FGenerateBtn->setFont(Bold(font()));
  FGenerateBtn->setGeometry(787, 474, 75, 25);
  connect(FGenerateBtn, &QPushButton::clicked, this, &TMainForm::GenerateBtnClick);
  FVerifyBtn = new QPushButton(QStringLiteral("Verify\u2026"), this);
  FVerifyBtn->setObjectName(QStringLiteral("VerifyBtn"));
  FVerifyBtn->setToolTip(QStringLiteral("Check the signatures of a signed file (or drop it here)"));
  // Verify sits 8 pixels left of Generate, and Extend 8 pixels left of Verify; FormResize keeps
  // that spacing after a resize.
  FVerifyBtn->setGeometry(FGenerateBtn->x() - 75 - 8, 474, 75, 25);
  // Drag and drop on this button go through eventFilter, which accepts only a single local file.
  FVerifyBtn->setAcceptDrops(true);
  FVerifyBtn->installEventFilter(this);
  connect(FVerifyBtn, &QPushButton::clicked, this, &TMainForm::VerifyBtnClick);
  FExtendBtn = new QPushButton(QStringLiteral("Extend\u2026"), this);
  FExtendBtn->setObjectName(QStringLiteral("ExtendBtn"));
  FExtendBtn->setToolTip(QStringLiteral(
      "Raise the signatures of a signed file to B-T, B-LT or B-LTA, or renew its archive "
      "time-stamp (with the time-stamp authority URL below)"));
  FExtendBtn->setGeometry(FVerifyBtn->x() - 75 - 8, 474, 75, 25);
  connect(FExtendBtn, &QPushButton::clicked, this, &TMainForm::ExtendBtnClick);

  FProgress = new QProgressBar(this);
  FProgress->setObjectName(QStringLiteral("Progress"));
  FProgress->setRange(0, 100);
  FProgress->setGeometry(340, 478, 420, 17);
  FProgress->hide();
  // The same bar serves single signatures, batches and verification; its 0 to 100 range takes the
  // workflow's percentage as it stands.
  FWorkflow.SetOnProgress([this](int32_t P) {
    FProgress->setValue(P);
    // The signature runs on this thread: let the window repaint between its steps.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  });

  // The output edit asks for a folder when the input names a batch and for a save name otherwise;
  // the input edit allows several files; every other edit opens one existing file.
  ChooseFile = [this](QLineEdit* E) {
    if (E == FEdits[6]) {
      // The choice of dialog follows the input edit's current text, so the input should be set
      // before the output.
      return BatchInputs().empty() ? ChooseOutputFile()
                                   : QFileDialog::getExistingDirectory(
                                         this, QStringLiteral("Choose the output folder"));
    }
    return E == FEdits[5] ? ChooseFilesToSign() : QFileDialog::getOpenFileName(this);
  };
  FEdits[5]->setToolTip(
      QStringLiteral("One file, several chosen together (\"a\" \"b\"), or a folder"));
  // A second slot on the same signal: both the preview and the field list follow every change of
  // the input path.
  connect(FEdits[5], &QLineEdit::textChanged, this, [this] { LoadPdfFields(); });
  // Fills the list with the New field entry even before any path is typed.
  LoadPdfFields();
  FEdits[6]->setToolTip(QStringLiteral("The signed file, or the folder of the signed files"));
  ChooseFileToVerify = [this](const QString& Caption) {
    return QFileDialog::getOpenFileName(this, Caption);
  };
  // Offers the three levels with B-LTA, index 2, selected; a cancelled box gives the empty string,
  // which ExtendBtnClick takes as a stop.
  ChooseExtendLevel = [this] {
    bool ok = false;
    const QString level = QInputDialog::getItem(
        this, QStringLiteral("Extend"), QStringLiteral("Level"),
        {QStringLiteral("B-T"), QStringLiteral("B-LT"), QStringLiteral("B-LTA")}, 2, false, &ok);
    return ok ? level : QString();
  };
  ChooseExtendedFile = [this] { return ChooseOutputFile(); };
  ChooseCertificate = [this](const std::vector<TTokenCertificate>& Certs) {
    return AskCertificate(Certs);
  };
  // The workflow calls the ChooseCertificate member rather than AskCertificate itself, so whatever
  // that member holds when the call comes is what decides.
  FWorkflow.SetOnChooseCertificate(
      [this](const std::vector<TTokenCertificate>& Certs) { return ChooseCertificate(Certs); });

  // FormCreate
  FResultLabel->hide();
  setWindowTitle(windowTitle() + QStringLiteral("1.4.3 (64 bit version)"));
}

TMainForm::~TMainForm() = default;

// Button ids equal the item indexes, and the grid is filled row by row, Columns to a row: five
// templates in five columns fill one row. The group is owned by the box and handed back through
// Group.
QGroupBox* TMainForm::RadioGroup(const char* Name, const QString& Caption, const QStringList& Items,
                                 int Columns, QRect Geometry, QButtonGroup*& Group) {
  auto* box = new QGroupBox(Caption, this);
  box->setObjectName(QString::fromLatin1(Name));
  box->setFont(Bold(font()));
  box->setGeometry(Geometry);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(6, 2, 4, 2);
  grid->setHorizontalSpacing(2);
  Group = new QButtonGroup(box);
  for (int i = 0; i < Items.size(); ++i) {
    auto* b = new QRadioButton(Items[i], box);
    b->setObjectName(QString::fromLatin1(Name) + QString::number(i));
    Group->addButton(b, i);
    grid->addWidget(b, i / Columns, i % Columns);
  }
  return box;
}

// Sized once to its text; callers that change the text later resize it again with adjustSize or
// sizeHint.
QLabel* TMainForm::Label(const char* Name, const QString& Text, int Left, int Top, bool Bold_) {
  auto* l = new QLabel(Text, this);
  l->setObjectName(QString::fromLatin1(Name));
  if (Bold_) {
    l->setFont(Bold(font()));
  }
  // Sized to the text, as an auto-sized label.
  l->move(Left, Top);
  l->resize(l->sizeHint());
  return l;
}

// Starts 683 wide, as in the design; resizeEvent then widens every edit to follow the window.
QLineEdit* TMainForm::Edit(const char* Name, int Left, int Top) {
  auto* e = new QLineEdit(this);
  e->setObjectName(QString::fromLatin1(Name));
  e->setGeometry(Left, Top, 683, kEditHeight);
  return e;
}

// Centres the design-size frame before maximising, so restoring the window brings it back in the
// middle of the screen.
void TMainForm::ShowCentredMaximised() {
  if (QScreen* s = screen()) {
    QRect r(QPoint(), size());
    r.moveCenter(s->availableGeometry().center());
    move(r.topLeft());
  }
  showMaximized();
}

// Drag events on the verify button are always consumed, and accepted only for a single local file.
// A release on a watched edit opens its dialog and still goes on to the base filter.
bool TMainForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FVerifyBtn && Event->type() == QEvent::DragEnter) {
    auto* e = static_cast<QDragEnterEvent*>(Event);
    if (!DraggedFile(e->mimeData()).isEmpty()) {
      e->acceptProposedAction();
    }
    return true;
  }
  if (Watched == FVerifyBtn && Event->type() == QEvent::Drop) {
    auto* e = static_cast<QDropEvent*>(Event);
    const QString path = DraggedFile(e->mimeData());
    if (!path.isEmpty()) {
      e->acceptProposedAction();
      VerifySignedFile(path);
    }
    return true;
  }
  if (Event->type() == QEvent::MouseButtonRelease) {
    if (auto* e = qobject_cast<QLineEdit*>(Watched)) {
      EditClick(e);
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

// A cancelled dialog returns an empty path, which leaves the edit's text as it was.
void TMainForm::EditClick(QLineEdit* Edit) {
  FResultLabel->hide();
  QString path = ChooseFile(Edit);
  if (!path.isEmpty()) {
    Edit->setText(path);
  }
}

// AnyFile lets the user type a name that does not exist yet; a cancelled or empty choice gives the
// empty string.
QString TMainForm::ChooseOutputFile() {
  QFileDialog dialog(this);
  dialog.setObjectName(QStringLiteral("MySaveDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return QString();
  }
  return dialog.selectedFiles().front();
}

// Several files come back quoted and joined by spaces, the form NamedFiles parses back. Example: a
// and b give "a" "b".
QString TMainForm::ChooseFilesToSign() {
  QFileDialog dialog(this);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return QString();
  }
  const QStringList files = dialog.selectedFiles();
  if (files.size() == 1) {
    return files.front();
  }
  QStringList quoted;
  for (const QString& f : files) {
    quoted << QLatin1Char('"') + f + QLatin1Char('"');
  }
  return quoted.join(QLatin1Char(' '));
}

// An empty result means single-file mode: exactly one named path that is not a folder. Otherwise
// folders are expanded into their files and plain paths are kept, in the order named;
// GenerateBtnClick catches what this throws. Example: "a.xml" "dir" gives a.xml followed by dir's
// files.
std::vector<std::string> TMainForm::BatchInputs() const {
  const QStringList named = NamedFiles(FEdits[5]->text());
  if (named.size() == 1 && !IsFolder(named.front().toStdString())) {
    return {};
  }
  std::vector<std::string> files;
  for (const QString& n : named) {
    const std::string path = n.toStdString();
    if (IsFolder(path)) {
      for (std::string& f : FilesInFolder(path)) {
        files.push_back(std::move(f));
      }
    } else {
      files.push_back(path);
    }
  }
  return files;
}

void TMainForm::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  const int w = Event->size().width();
  // Example at 1200 pixels wide: each edit gets 1200 - 179 - 8 = 1013 and the URL edit 1200 - 600
  // - 8 = 592, never less than 40.
  for (QLineEdit* e : FEdits) {
    e->resize(std::max(w - kEditLeft - kEditRightMargin, 40), kEditHeight);
  }
  FTsaUrl->resize(std::max(w - kTsaUrlLeft - kEditRightMargin, 40), kEditHeight);
  const int showWidth = FShowPin->sizeHint().width();
  // The show button is pinned 2 pixels inside the PIN edit's right end, and the text margin stops
  // typed characters from running under it.
  FShowPin->setGeometry(FEdits[4]->width() - showWidth - 2, 2, showWidth, kEditHeight - 4);
  FEdits[4]->setTextMargins(0, 0, showWidth + 2, 0);
  // FormResize moves the buttons first, because the progress bar's width is measured up to
  // Extend's new position.
  FormResize();
  FProgress->resize(std::max(FExtendBtn->x() - 20 - FProgress->x(), 40), FProgress->height());
}

void TMainForm::FormResize() {
  // Generate stays 50 pixels from the frame's right edge, which includes the window border.
  FGenerateBtn->move(frameGeometry().width() - FGenerateBtn->width() - 50, FGenerateBtn->y());
  FVerifyBtn->move(FGenerateBtn->x() - FVerifyBtn->width() - 8, FGenerateBtn->y());
  // "Extend..." keeps its place beside "Verify...", or the two overlap after a resize.
  FExtendBtn->move(FVerifyBtn->x() - FExtendBtn->width() - 8, FGenerateBtn->y());
  // Focusing a radio button selects it: every resize brings back XAdES, Enveloped, Basic and
  // Supplier.
  for (QAbstractButton* b :
       {FStandard->button(0), FType->button(2), FTemplate->button(0), FRole->button(0)}) {
    b->setChecked(true);
    b->setFocus();
  }
  FResultLabel->hide();
}

// TSecret is built from the std::string copy, and the QString is overwritten with zeros
// afterwards.
TSecret TMainForm::AskPassword(const std::string& Title, const std::string& Prompt) {
  bool ok = false;
  QString text =
      QInputDialog::getText(this, QString::fromStdString(Title), QString::fromStdString(Prompt),
                            QLineEdit::Password, QString(), &ok);
  // A cancelled box gives the empty password.
  TSecret password = ok ? text.toStdString() : std::string();
  text.fill(QChar(u'\0'));
  return password;
}

// No is the default button, so only an explicit Yes gives true.
bool TMainForm::AcceptInvalidCertificate(const std::string& Problem) {
  return QMessageBox::question(this, windowTitle(),
                               QString::fromStdString(Problem) +
                                   QStringLiteral(".\n\nValidators will reject the signature. "
                                                  "Sign anyway?"),
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

// The list lines follow the order of Certs, so the chosen line's position is the certificate's
// index; a cancelled box gives -1.
int32_t TMainForm::AskCertificate(const std::vector<TTokenCertificate>& Certs) {
  QStringList items;
  for (const TTokenCertificate& c : Certs) {
    items << QString::fromStdString(DescribeTokenCertificate(c) + ", valid until " + c.NotAfter +
                                    ", " + KeyUsageText(c.KeyUsage));
  }
  QInputDialog box(this);
  box.setObjectName(QStringLiteral("CertificateBox"));
  box.setWindowTitle(QStringLiteral("Choose the signing certificate"));
  box.setLabelText(QStringLiteral("The token holds several signing certificates. Sign with:"));
  box.setOption(QInputDialog::UseListViewForComboBoxItems);
  box.setComboBoxItems(items);
  box.setComboBoxEditable(false);
  if (box.exec() != QDialog::Accepted) {
    return -1;
  }
  return static_cast<int32_t>(items.indexOf(box.textValue()));
}

// With no standard, the type, template and role groups and the PDF page controls are all disabled
// and the PDF box stays hidden. With CAdES, Enveloped is disabled, and a checked Enveloped moves
// to Detached. With PAdES, the type group is disabled and the PDF box replaces the template and
// role groups.
void TMainForm::ShowApplicableChoices() {
  const std::optional<TSignStandard> standard = Selected(FStandard, kStandardItems);
  const bool xades = standard == TSignStandard::xades;
  const bool cades = standard == TSignStandard::cades;
  // CMS has no enveloped form; a PDF signature is always inside the PDF; the templates and the
  // signer's role are XML's.
  FType->button(0)->parentWidget()->setEnabled(xades || cades);
  FType->button(2)->setEnabled(!cades);
  if (cades && FType->checkedId() == 2) {
    FType->button(0)->setChecked(true);
  }
  FTemplate->button(0)->parentWidget()->setEnabled(xades);
  FRole->button(0)->parentWidget()->setEnabled(xades);
  const bool pades = standard == TSignStandard::pades;
  for (QWidget* w : std::initializer_list<QWidget*>{FVisible, FVisiblePage, FVisibleAt, FPreview}) {
    w->setEnabled(pades);
  }
  FTemplate->button(0)->parentWidget()->setVisible(!pades);
  FRole->button(0)->parentWidget()->setVisible(!pades);
  FPdfBox->setVisible(pades);
}

// Shows the lower-left corner, then width and height, in PDF units; adjustSize is needed because
// Label sized the label only once.
void TMainForm::ShowVisibleRect() {
  const QRectF r = FPreview->Rect();
  FVisibleAt->setText(
      QStringLiteral("at %1,%2 %3 x %4").arg(r.left()).arg(r.top()).arg(r.width()).arg(r.height()));
  FVisibleAt->adjustSize();
}

// The size of page FVisiblePage is read from the input file, falling back to A4 on any failure. A
// quoted list of files names no single regular file, so it also shows A4. max(…, 1.0) keeps Scale
// from dividing by zero.
void TMainForm::ShowPreviewPage() {
  double w = 595, h = 842;
  const std::string path = FEdits[5]->text().trimmed().toStdString();
  const pdf::TReadOnlyFile file(path);
  struct stat st {};
  if (file.Fd >= 0 && fstat(file.Fd, &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      pdf::TPdfFileInput in(file.Fd, static_cast<uint64_t>(st.st_size), path);
      const pdf::TPdfPageSize size = pdf::VisiblePageSize(in, FVisiblePage->value());
      w = size.Width;
      h = size.Height;
    } catch (const std::exception&) {
      // Not a PDF, or no such page: the outline of an A4 page; signing says what is wrong.
    }
  }
  FPreview->SetPage(std::max(w, 1.0), std::max(h, 1.0));
  ShowVisibleRect();
}

// Index 0 is always New field, with empty data. The previous choice is kept only if that field is
// still there and unsigned; again > 0 is enough, because an empty previous choice matches index 0
// anyway.
void TMainForm::LoadPdfFields() {
  const QString chosen = FField->currentData().toString();
  FField->clear();
  FField->addItem(QStringLiteral("New field"), QString());
  const QString path = FEdits[5]->text().trimmed();
  const QFileInfo info(path);
  // Only a path ending in .pdf that names an existing file is read for fields; anything else
  // leaves New field alone.
  if (!path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive) || !info.isFile()) {
    return;
  }
  for (const TPdfFieldLine& f : PdfSignatureFields(path.toStdString())) {
    if (!f.Signed) {
      const QString name = QString::fromStdString(f.Name);
      FField->addItem(name, name);
    }
  }
  const int again = FField->findData(chosen);
  FField->setCurrentIndex(again > 0 ? again : 0);
}

// PEM counts only when both key and certificate are given. With fewer than two sources the request
// is left unchanged. Otherwise the user picks one: Cancel or closing the box gives false, and
// every source but the chosen one is cleared. Example: PFX and token filled, token chosen, so
// PfxFile and any half-filled PEM paths are cleared.
bool TMainForm::ChooseOneKeySource(TSigningRequest& R) {
  const bool pem = !R.KeyFile.empty() && !R.CertFile.empty();
  const bool pfx = !R.PfxFile.empty();
  const bool token = !R.ModulePath.empty();
  if (static_cast<int>(pem) + static_cast<int>(pfx) + static_cast<int>(token) < 2) {
    return true;
  }
  QMessageBox box(QMessageBox::Question, windowTitle(),
                  QStringLiteral("More than one key is given. Sign with which?"),
                  QMessageBox::Cancel, this);
  box.setObjectName(QStringLiteral("KeySourceBox"));
  QAbstractButton* usePem = nullptr;
  QAbstractButton* usePfx = nullptr;
  QAbstractButton* useToken = nullptr;
  if (pem) {
    usePem = box.addButton(QStringLiteral("The PEM key file"), QMessageBox::AcceptRole);
  }
  if (pfx) {
    usePfx = box.addButton(QStringLiteral("The PFX file"), QMessageBox::AcceptRole);
  }
  if (token) {
    useToken = box.addButton(QStringLiteral("The token"), QMessageBox::AcceptRole);
  }
  box.exec();
  QAbstractButton* chosen = box.clickedButton();
  if (chosen == nullptr || (chosen != usePem && chosen != usePfx && chosen != useToken)) {
    return false;
  }
  if (chosen != usePem) {
    R.KeyFile.clear();
    R.CertFile.clear();
  }
  if (chosen != usePfx) {
    R.PfxFile.clear();
  }
  if (chosen != useToken) {
    R.ModulePath.clear();
  }
  return true;
}

// Each choice is empty when its group has nothing checked. The PDF texts and field go in only for
// PAdES, and the page and rectangle only when Visible is also checked; the page may be negative,
// counting from the end.
TSigningRequest TMainForm::Request() const {
  TSigningRequest r;
  r.KeyFile = FEdits[0]->text().toStdString();
  r.CertFile = FEdits[1]->text().toStdString();
  r.PfxFile = FEdits[2]->text().toStdString();
  r.ModulePath = FEdits[3]->text().toStdString();
  r.Pin = FEdits[4]->text().toStdString();
  r.InputFile = FEdits[5]->text().toStdString();
  r.OutputFile = FEdits[6]->text().toStdString();
  r.Standard = Selected(FStandard, kStandardItems);
  r.Type = Selected(FType, kTypeItems);
  r.Template = Selected(FTemplate, kTemplateItems);
  r.Role = Selected(FRole, kRoleItems);
  r.Level = Selected(FLevel, kLevelItems);
  r.TsaUrl = FTsaUrl->text().trimmed().toStdString();
  if (r.Standard == TSignStandard::pades) {
    r.PdfLook.Reason = FReason->text().trimmed().toStdString();
    r.PdfLook.Location = FLocation->text().trimmed().toStdString();
    r.PdfLook.FieldName = FField->currentData().toString().toStdString();
  }
  if (r.Standard == TSignStandard::pades && FVisible->isChecked()) {
    const QRectF v = FPreview->Rect();
    r.PdfLook.Page = FVisiblePage->value();
    r.PdfLook.X = v.left();
    r.PdfLook.Y = v.top();
    r.PdfLook.Width = v.width();
    r.PdfLook.Height = v.height();
  }
  return r;
}

void TMainForm::GenerateBtnClick() {
  FResultLabel->hide();
  // Repainting right away lets the hidden result label vanish before a signature that blocks the
  // window's thread.
  repaint();
  TSigningRequest request = Request();
  if (!ChooseOneKeySource(request)) {
    return;
  }
  std::vector<std::string> inputs;
  try {
    inputs = BatchInputs();
  } catch (const std::exception& e) {
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
    return;
  }
  const QStringList named = NamedFiles(FEdits[5]->text());
  // Batch mode when BatchInputs found files or when the quoted names are not exactly one, for
  // example none at all from "".
  if (!inputs.empty() || named.size() != 1) {
    SignBatch(request, inputs);
    return;
  }
  // Replaces the edit's raw text with the unquoted name: "a.pdf" becomes a.pdf.
  request.InputFile = named.front().toStdString();
  FProgress->setValue(0);
  FProgress->show();
  // No verification starts from a drop while the signature runs.
  FVerifyBtn->setEnabled(false);
  try {
    FWorkflow.Generate(request);
  } catch (const std::exception& e) {
    FVerifyBtn->setEnabled(true);
    FProgress->hide();
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
    return;
  }
  FVerifyBtn->setEnabled(true);
  FProgress->hide();
  // The PIN or password does not stay in the window once it has served.
  FEdits[4]->clear();
  const std::string signer = FWorkflow.SignerName();
  const QString done = QStringLiteral("File successfully signed: ") +
                       QString::fromStdString(request.OutputFile) + QStringLiteral(" (signer: ") +
                       QString::fromStdString(signer.empty() ? "unnamed" : signer) +
                       QStringLiteral(")");
  // A long path is shortened in its middle to stay clear of the button; the tip shows it whole.
  const int room = std::max(FVerifyBtn->x() - 10 - FResultLabel->x(), 100);
  FResultLabel->setText(FResultLabel->fontMetrics().elidedText(done, Qt::ElideMiddle, room));
  FResultLabel->setToolTip(done);
  FResultLabel->resize(FResultLabel->sizeHint());
  FResultLabel->show();
}

// R is a copy, so ChooseKeySource and the checks below work on it without touching the caller's
// request. The checks run in order, and the first to fail shows its message and signs nothing.
void TMainForm::SignBatch(TSigningRequest R, const std::vector<std::string>& Inputs) {
  std::vector<TBatchItem> items;
  try {
    TSigningWorkflow::ChooseKeySource(R);
    if (Inputs.empty()) {
      throw Exception("Choose a file to sign: the folder " + R.InputFile + " holds none");
    }
    if (R.OutputFile.empty()) {
      throw Exception("Choose an output folder");
    }
    if (!R.Standard) {
      throw Exception("Choose a signature standard");
    }
    if (!IsFolder(R.OutputFile)) {
      throw Exception("The output folder " + R.OutputFile + " does not exist or is not a folder");
    }
    items = PlanBatch(Inputs, R.OutputFile, *R.Standard, std::string());
    // The key is loaded here, on this thread: the password box is asked once, before any file.
    FBatch.Prepare(R, items.size());
  } catch (const std::exception& e) {
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
    return;
  }
  ShowBatchList(items);
  FProgress->setValue(0);
  FProgress->show();
  FGenerateBtn->setEnabled(false);
  FVerifyBtn->setEnabled(false);
  size_t done = 0;
  size_t failed = 0;
  // The workers report on their threads; the window is changed on its own, in the order told.
  FBatch.SetOnFileStart([this](size_t I) {
    QMetaObject::invokeMethod(
        this, [this, I] { FBatchList->item(static_cast<int>(I), 1)->setText("signing"); },
        Qt::QueuedConnection);
  });
  FBatch.SetOnFileDone(
      [this, &done, &failed, total = items.size()](size_t I, const std::string& F) {
        const QString state = F.empty() ? QStringLiteral("signed")
                                        : QStringLiteral("failed: ") + QString::fromStdString(F);
        QMetaObject::invokeMethod(
            this,
            [this, I, state, &done, &failed, total, ok = F.empty()] {
              FBatchList->item(static_cast<int>(I), 1)->setText(state);
              done++;
              failed += ok ? 0 : 1;
              // Example: 3 of 8 files finished gives 3 * 100 / 8 = 37 percent, rounded down.
              FProgress->setValue(static_cast<int>(done * 100 / total));
            },
            Qt::QueuedConnection);
      });
  QEventLoop loop;
  size_t signedCount = 0;
  // The worker posts quit to the loop once Sign returns; the loop keeps the window and the Stop
  // button live meanwhile.
  std::thread run([&] {
    signedCount = FBatch.Sign(items);
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  run.join();
  // What the workers posted before they ended.
  QApplication::processEvents();
  FBatch.SetOnFileStart(nullptr);
  FBatch.SetOnFileDone(nullptr);
  FGenerateBtn->setEnabled(true);
  FVerifyBtn->setEnabled(true);
  FProgress->hide();
  FEdits[4]->clear();
  // Once the batch is over, the Stop button becomes Close, and its slot then closes the dialog
  // instead of cancelling.
  if (auto* stop = FBatchDialog->findChild<QPushButton*>(QStringLiteral("BatchStopBtn"))) {
    stop->setText(QStringLiteral("Close"));
  }
  const std::string signer = FBatch.SignerName();
  QString text = QString::number(signedCount) + QStringLiteral(" of ") +
                 QString::number(items.size()) + QStringLiteral(" files signed");
  if (failed != 0) {
    text += QStringLiteral(", ") + QString::number(failed) + QStringLiteral(" failed");
  }
  // Fewer finished files than items means Stop was pressed before the rest started.
  if (done < items.size()) {
    text += QStringLiteral(", ") + QString::number(items.size() - done) +
            QStringLiteral(" not started");
  }
  text += QStringLiteral(" (signer: ") +
          QString::fromStdString(signer.empty() ? "unnamed" : signer) + QStringLiteral(")");
  FResultLabel->setText(text);
  FResultLabel->setToolTip(text);
  FResultLabel->resize(FResultLabel->sizeHint());
  FResultLabel->show();
}

void TMainForm::ShowBatchList(const std::vector<TBatchItem>& Items) {
  delete FBatchDialog;
  FBatchDialog = new QDialog(this);
  FBatchDialog->setObjectName(QStringLiteral("BatchDialog"));
  FBatchDialog->setWindowTitle(QStringLiteral("Signing ") + QString::number(Items.size()) +
                               QStringLiteral(" files"));
  FBatchDialog->resize(760, 420);
  auto* layout = new QVBoxLayout(FBatchDialog);
  FBatchList = new QTableWidget(static_cast<int>(Items.size()), 2, FBatchDialog);
  FBatchList->setObjectName(QStringLiteral("BatchList"));
  FBatchList->setHorizontalHeaderLabels({QStringLiteral("File"), QStringLiteral("State")});
  FBatchList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FBatchList->horizontalHeader()->setStretchLastSection(true);
  for (size_t i = 0; i < Items.size(); ++i) {
    const int row = static_cast<int>(i);
    auto* file = new QTableWidgetItem(QString::fromStdString(Items[i].Input));
    // The tooltip shows where the file's signed copy will be written.
    file->setToolTip(QString::fromStdString(Items[i].Output));
    FBatchList->setItem(row, 0, file);
    FBatchList->setItem(row, 1, new QTableWidgetItem(QStringLiteral("waiting")));
  }
  FBatchList->resizeColumnToContents(0);
  layout->addWidget(FBatchList);
  // Stop starts no further file; the files under way are finished.
  auto* stop = new QPushButton(QStringLiteral("Stop"), FBatchDialog);
  stop->setObjectName(QStringLiteral("BatchStopBtn"));
  connect(stop, &QPushButton::clicked, this, [this, stop] {
    if (stop->text() == QStringLiteral("Close")) {
      FBatchDialog->close();
    } else {
      FBatch.Cancel();
    }
  });
  layout->addWidget(stop, 0, Qt::AlignRight);
  FBatchDialog->show();
}

void TMainForm::VerifyBtnClick() {
  FResultLabel->hide();
  // A cancelled choice gives an empty path and nothing runs.
  const QString path = ChooseFileToVerify(QStringLiteral("Choose the signed file to verify"));
  if (!path.isEmpty()) {
    VerifySignedFile(path);
  }
}

// Asks in turn for the file, the level, the original of a detached CMS signature and the output
// name; any cancel returns quietly. B-LTA without a URL and any error from the extension end in a
// message box.
void TMainForm::ExtendBtnClick() {
  FResultLabel->hide();
  const QString in = ChooseFileToVerify(QStringLiteral("Choose the signed file to extend"));
  if (in.isEmpty()) {
    return;
  }
  try {
    TExtendRequest request;
    const QString level = ChooseExtendLevel();
    if (level.isEmpty()) {
      return;
    }
    request.Level = level == QStringLiteral("B-T")    ? TExtendLevel::bT
                    : level == QStringLiteral("B-LT") ? TExtendLevel::bLT
                                                      : TExtendLevel::bLTA;
    request.TsaUrl = FTsaUrl->text().trimmed().toStdString();
    if (request.Level == TExtendLevel::bLTA && request.TsaUrl.empty()) {
      throw Exception("Signature level B-LTA needs a time-stamp authority: enter its URL");
    }
    if (cli::IsDetachedCms(in.toStdString())) {
      const QString original =
          ChooseFileToVerify(QStringLiteral("Choose the file the detached signature covers"));
      if (original.isEmpty()) {
        return;
      }
      request.OriginalPath = original.toStdString();
    }
    const QString out = ChooseExtendedFile();
    if (out.isEmpty()) {
      return;
    }
    // The wait cursor is restored on every path: the inner catch restores it before rethrowing to
    // the outer handler.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
      cli::ExtendFile(in.toStdString(), out.toStdString(), request);
    } catch (...) {
      QApplication::restoreOverrideCursor();
      throw;
    }
    QApplication::restoreOverrideCursor();
    FResultLabel->setText(QStringLiteral("File successfully extended: ") + out);
    FResultLabel->show();
  } catch (const std::exception& e) {
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
  }
}

// The original is asked for in two cases. VerifyFile may throw an error NeedsOriginal recognises,
// and then a cancel rethrows that error. The result itself may need the original, and then a
// cancel keeps the first result. Checking options.Original first stops the user being asked twice.
void TMainForm::VerifySignedFile(const QString& Path) {
  FResultLabel->hide();
  TVerifyOptions options;
  options.OnProgress = [this](int32_t P) {
    FProgress->setValue(P);
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  };
  const std::string path = Path.toStdString();
  // The verifier finds a detached XML signature's file beside it; only when it cannot is the user
  // asked for it, and a cancelled choice keeps what the first run found.
  auto askOriginal = [this] {
    return ChooseFileToVerify(QStringLiteral("Choose the file the detached signature covers"));
  };
  FProgress->setValue(0);
  FProgress->show();
  try {
    std::optional<TVerification> v;
    try {
      v = VerifyFile(path, options);
    } catch (const std::exception& e) {
      if (!NeedsOriginal(e)) {
        throw;
      }
      const QString original = askOriginal();
      if (original.isEmpty()) {
        throw;
      }
      options.Original = original.toStdString();
      v = VerifyFile(path, options);
    }
    if (options.Original.empty() && NeedsOriginal(*v)) {
      const QString original = askOriginal();
      if (!original.isEmpty()) {
        options.Original = original.toStdString();
        v = VerifyFile(path, options);
      }
    }
    FProgress->hide();
    size_t invalid = 0;
    for (const TSignatureCheck& c : v->Signatures) {
      invalid += c.Valid ? 0 : 1;
    }
    // Example: three signatures with one invalid gives "Not valid: 1 of 3 signatures not valid";
    // the verdict itself follows v->Valid, not the count.
    const size_t n = v->Signatures.size();
    const std::string count = std::to_string(n) + (n == 1 ? " signature" : " signatures");
    ShowVerification(Path,
                     v->Valid
                         ? "Valid: " + count + ", all valid"
                         : "Not valid: " + std::to_string(invalid) + " of " + count + " not valid",
                     TextReport(*v));
  } catch (const std::exception& e) {
    FProgress->hide();
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
  }
}

// A modal report: the bold verdict above the full text, with Close wired to reject.
void TMainForm::ShowVerification(const QString& Path, const std::string& Verdict,
                                 const std::string& Text) {
  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("VerifyReport"));
  dialog.setWindowTitle(QStringLiteral("Verification of ") + Path);
  dialog.resize(760, 520);
  auto* layout = new QVBoxLayout(&dialog);
  auto* verdict = new QLabel(QString::fromStdString(Verdict), &dialog);
  verdict->setObjectName(QStringLiteral("VerdictLabel"));
  verdict->setFont(Bold(font()));
  layout->addWidget(verdict);
  // Monospace, as the command line prints it; the certificate path is not checked here (no roots).
  auto* report = new QPlainTextEdit(QString::fromStdString(Text), &dialog);
  report->setObjectName(QStringLiteral("ReportText"));
  report->setReadOnly(true);
  // No wrapping, so the report's lines stay as long as they are written.
  report->setLineWrapMode(QPlainTextEdit::NoWrap);
  report->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(report);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.exec();
}

}  // namespace kelm
