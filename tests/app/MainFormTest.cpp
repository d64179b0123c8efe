// The real window driven through QTest: its layout at the design size, the reset on resize, the
// masked PIN edit, the save dialog of the output, signatures from the edits (checked by xmlsec1
// and pdfsig) with a digest chosen per signature, the masked PKCS#12 password box, the question
// about a certificate validators reject, the error box of a failure, the signature level with its
// time-stamp authority and the report of "Verify…".
// A screenshot goes to the build folder. The test runs on an X display: the one in DISPLAY, else
// an Xvfb it starts itself, else Qt's offscreen platform.
#include "app/MainForm.h"
#include "support/Shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "ades/XAdESTestKit.h"
#include "support/LocalTsa.h"
#include "support/VectorFile.h"

extern char** environ;

namespace kelm {
namespace {

using test::TTempDir;

template <typename T>
T* Part(TMainForm& Form, const char* Name) {
  T* w = Form.findChild<T*>(QString::fromLatin1(Name));
  EXPECT_NE(w, nullptr) << Name;
  return w;
}

QRadioButton* Item(TMainForm& Form, const char* Group, int Index) {
  return Part<QRadioButton>(Form, (std::string(Group) + std::to_string(Index)).c_str());
}

// Runs Body on the next modal dialog of type T once it is shown (from inside its event loop).
template <typename T>
void OnModal(std::function<void(T*)> Body) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, Body] {
    if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      Body(d);
    }
  });
  timer->start(20);
}

void Fill(TMainForm& Form, std::initializer_list<std::pair<const char*, std::string>> Texts) {
  for (const auto& [name, text] : Texts) {
    Part<QLineEdit>(Form, name)->setText(QString::fromStdString(text));
  }
}

// A window opened at the design size (the maximised state depends on the screen).
class TForm {
 public:
  TForm() {
    Form.show();
    Form.resize(870, 545);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&Form));
    QApplication::processEvents();
  }
  TMainForm Form;
};

class TKeys {
 public:
  TKeys() {
    EXPECT_EQ(test::ShellStatus(
                  "(cd " + FDir.Path() +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout "
                  "key.pem -out cert.pem -subj /CN=Window"
                  " && openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass:pfxpw "
                  "-out id.p12 && cp " +
                  test::SourceDir() + "/data/samples/invoice.xml " + test::SourceDir() +
                  "/data/samples/sample.pdf . && mkdir certs && cp key.pem certs/ && " +
                  test::SourceDir() + "/scripts/make-signing-certs.sh certs) >/dev/null 2>&1"),
              0);
  }
  std::string File(const std::string& Name) const { return FDir.File(Name); }

 private:
  TTempDir FDir;
};

TEST(MainForm, LayoutAtDesignSize) {
  TForm f;
  TMainForm& form = f.Form;
  EXPECT_EQ(form.windowTitle(), "Kelm Signer - 1.4.3 (64 bit version)");
  EXPECT_EQ(form.width(), 870);
  EXPECT_EQ(form.font().pointSize(), 9);
  auto numbers = [](const std::string& Text) {
    std::istringstream in(Text);
    std::vector<int> v;
    for (int x; in >> x;) {
      v.push_back(x);
    }
    return v;
  };
  test::TVectorFile("app/layout.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    QWidget* w = Part<QWidget>(form, c.Text("Name").c_str());
    ASSERT_NE(w, nullptr);
    if (c.Has("Geometry")) {
      std::vector<int> g = numbers(c.Text("Geometry"));
      EXPECT_EQ(w->geometry(), QRect(g[0], g[1], g[2], g[3]));
    } else {
      std::vector<int> p = numbers(c.Text("Position"));
      EXPECT_EQ(w->pos(), QPoint(p[0], p[1]));
      // Sized to the whole text.
      EXPECT_GE(w->width(), w->fontMetrics().horizontalAdvance(qobject_cast<QLabel*>(w)->text()));
    }
    if (c.Has("Bold")) {
      EXPECT_EQ(w->font().bold(), c.Text("Bold") == "yes");
    }
    if (auto* l = qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(l->text().toStdString(), c.Text("Text"));
    }
    if (auto* g = qobject_cast<QGroupBox*>(w)) {
      EXPECT_EQ(g->title().toStdString(), c.Text("Text"));
      std::string items;
      for (int i = 0;; ++i) {
        auto* b = g->findChild<QRadioButton*>(g->objectName() + QString::number(i));
        if (b == nullptr) {
          break;
        }
        if (i > 0) {
          items += "|";
        }
        items += b->text().toStdString();
        EXPECT_TRUE(b->font().bold());
      }
      EXPECT_EQ(items, c.Text("Items"));
    }
  });
  EXPECT_FALSE(Part<QLabel>(form, "ResultLabel")->isVisible());
  auto* button = Part<QPushButton>(form, "GenerateBtn");
  EXPECT_EQ(button->text(), "Generate");
  EXPECT_TRUE(button->font().bold());
  EXPECT_EQ(button->size(), QSize(75, 25));
  EXPECT_EQ(button->y(), 474);
  EXPECT_EQ(button->x(), form.frameGeometry().width() - 75 - 50);
  auto* verify = Part<QPushButton>(form, "VerifyBtn");
  EXPECT_EQ(verify->text().toStdString(), "Verify\u2026");
  EXPECT_EQ(verify->geometry(), QRect(button->x() - 8 - 75, 474, 75, 25));
  EXPECT_EQ(Part<QLineEdit>(form, "Edit5")->echoMode(), QLineEdit::Password);

  // The edits stretch with the window; the button keeps to the right edge.
  form.resize(1200, 545);
  QApplication::processEvents();
  EXPECT_EQ(Part<QLineEdit>(form, "Edit6")->width(), 1200 - 179 - 8);
  EXPECT_EQ(button->x(), form.frameGeometry().width() - 125);
  EXPECT_EQ(verify->x(), button->x() - 8 - 75);

  const char* dir = std::getenv("KELM_BUILD_DIR");
  form.resize(870, 545);
  QApplication::processEvents();
  EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(dir ? dir : ".") + "/kelmsigner-window.png"));
}

TEST(MainForm, ResizeResetsTheChoices) {
  TForm f;
  Item(f.Form, "SignatureStandard", 1)->setChecked(true);
  Item(f.Form, "SignatureType", 0)->setChecked(true);
  Item(f.Form, "TemplateType", 4)->setChecked(true);
  Item(f.Form, "RoleType", 2)->setChecked(true);
  f.Form.resize(900, 600);
  QApplication::processEvents();
  EXPECT_TRUE(Item(f.Form, "SignatureStandard", 0)->isChecked());
  EXPECT_TRUE(Item(f.Form, "SignatureType", 2)->isChecked());
  EXPECT_TRUE(Item(f.Form, "TemplateType", 0)->isChecked());
  EXPECT_TRUE(Item(f.Form, "RoleType", 0)->isChecked());
}

TEST(MainForm, ClickInAnEditChoosesAFile) {
  TForm f;
  std::vector<std::string> asked;
  QString answer = "/chosen/file.xml";
  f.Form.ChooseFile = [&](QLineEdit* E) {
    asked.push_back(E->objectName().toStdString());
    return answer;
  };
  Fill(f.Form, {{"Edit6", "before"}, {"Edit7", "kept"}});
  QTest::mouseClick(Part<QLineEdit>(f.Form, "Edit6"), Qt::LeftButton);
  EXPECT_EQ(Part<QLineEdit>(f.Form, "Edit6")->text(), answer);
  answer.clear();  // cancelled
  QTest::mouseClick(Part<QLineEdit>(f.Form, "Edit7"), Qt::LeftButton);
  EXPECT_EQ(Part<QLineEdit>(f.Form, "Edit7")->text(), "kept");
  QTest::mouseClick(Part<QLineEdit>(f.Form, "Edit5"), Qt::LeftButton);
  EXPECT_EQ(asked, (std::vector<std::string>{"Edit6", "Edit7"}));
}

// The PIN or password is masked; the button inside the edit shows it only while held down.
TEST(MainForm, PinEditIsMasked) {
  TForm f;
  auto* pin = Part<QLineEdit>(f.Form, "Edit5");
  auto* show = Part<QToolButton>(f.Form, "ShowPinBtn");
  QTest::keyClicks(pin, "1234");
  EXPECT_EQ(pin->text(), "1234");
  EXPECT_EQ(pin->echoMode(), QLineEdit::Password);
  EXPECT_NE(pin->displayText(), "1234");
  QTest::mousePress(show, Qt::LeftButton);
  EXPECT_EQ(pin->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(pin->displayText(), "1234");
  QTest::mouseRelease(show, Qt::LeftButton);
  EXPECT_EQ(pin->echoMode(), QLineEdit::Password);
  // The button sits inside the edit, at its right end, also after a resize.
  f.Form.resize(1200, 545);
  QApplication::processEvents();
  EXPECT_EQ(show->geometry().right(), pin->width() - 3);
}

// The signed file's name comes from a save dialog: it takes a name that does not exist yet and
// asks before replacing one that does.
TEST(MainForm, OutputIsChosenWithASaveDialog) {
  TKeys keys;
  TForm f;
  QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
  bool confirms = false;
  OnModal<QFileDialog>([&](QFileDialog* d) {
    mode = d->acceptMode();
    confirms = !d->testOption(QFileDialog::DontConfirmOverwrite);
    d->selectFile(QString::fromStdString(keys.File("new-name.xml")));
    static_cast<QDialog*>(d)->accept();  // QFileDialog's own accept checks the name first
  });
  QTest::mouseClick(Part<QLineEdit>(f.Form, "Edit7"), Qt::LeftButton);
  EXPECT_EQ(mode, QFileDialog::AcceptSave);
  EXPECT_TRUE(confirms);
  EXPECT_EQ(Part<QLineEdit>(f.Form, "Edit7")->text().toStdString(), keys.File("new-name.xml"));
  EXPECT_FALSE(std::filesystem::exists(keys.File("new-name.xml")));
  // The file to sign still comes from an open dialog.
  OnModal<QFileDialog>([&](QFileDialog* d) {
    mode = d->acceptMode();
    d->reject();
  });
  QTest::mouseClick(Part<QLineEdit>(f.Form, "Edit6"), Qt::LeftButton);
  EXPECT_EQ(mode, QFileDialog::AcceptOpen);
}

// A certificate validators would reject: the window asks; No ends with the reason, Yes signs.
TEST(MainForm, AsksBeforeSigningWithAnInvalidCertificate) {
  TKeys keys;
  TForm f;
  TMainForm& form = f.Form;
  Fill(form, {{"Edit1", keys.File("certs/key.pem")},
              {"Edit2", keys.File("certs/expired.pem")},
              {"Edit6", keys.File("invoice.xml")},
              {"Edit7", keys.File("expired.xml")}});
  const std::string problem =
      "The certificate \"Expired\" has expired: it is valid from 2000-01-01 00:00:00 UTC to "
      "2001-01-01 00:00:00 UTC";
  for (bool accept : {false, true}) {
    std::string asked, shown;
    OnModal<QMessageBox>([&, accept](QMessageBox* q) {
      asked = q->text().toStdString();
      EXPECT_EQ(q->icon(), QMessageBox::Question);
      if (!accept) {
        OnModal<QMessageBox>([&](QMessageBox* m) {
          shown = m->text().toStdString();
          m->close();
        });
      }
      q->button(accept ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
    EXPECT_EQ(asked.rfind(problem, 0), 0u) << asked;
    EXPECT_EQ(shown, accept ? "" : problem);
    EXPECT_EQ(std::filesystem::exists(keys.File("expired.xml")), accept);
    EXPECT_EQ(Part<QLabel>(form, "ResultLabel")->isVisible(), accept);
  }
}

TEST(MainForm, SignsAndShowsTheNotice) {
  TKeys keys;
  TForm f;
  TMainForm& form = f.Form;
  Fill(form, {{"Edit1", keys.File("key.pem")},
              {"Edit2", keys.File("cert.pem")},
              {"Edit6", keys.File("invoice.xml")},
              {"Edit7", keys.File("signed.xml")}});
  Item(form, "TemplateType", 1)->setChecked(true);  // Spanish
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_TRUE(Part<QLabel>(form, "ResultLabel")->isVisible());
  EXPECT_EQ(test::ShellStatus("xmlsec1 --verify --trusted-pem " + keys.File("cert.pem") +
                              " --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties " +
                              keys.File("signed.xml") + " >/dev/null 2>&1"),
            0);
  EXPECT_NE(test::ReadFileBytes(keys.File("signed.xml")).find("xmldsig#sha1"), std::string::npos);

  // The next signature from the same window chooses its own digest: SHA-256 for Basic, not the
  // Spanish layout's SHA-1.
  Fill(form, {{"Edit7", keys.File("basic.xml")}});
  Item(form, "TemplateType", 0)->setChecked(true);
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_TRUE(Part<QLabel>(form, "ResultLabel")->isVisible());
  const std::string basic = test::ReadFileBytes(keys.File("basic.xml"));
  EXPECT_NE(basic.find("xmlenc#sha256"), std::string::npos);
  EXPECT_EQ(basic.find("xmldsig#sha1"), std::string::npos);
  EXPECT_EQ(basic.find("rsa-sha1"), std::string::npos);

  // PAdES from the PKCS#12 file: the password box masks and carries its title and prompt.
  Fill(form, {{"Edit1", ""},
              {"Edit2", ""},
              {"Edit3", keys.File("id.p12")},
              {"Edit6", keys.File("sample.pdf")},
              {"Edit7", keys.File("signed.pdf")}});
  Item(form, "SignatureStandard", 2)->setChecked(true);
  std::string title, label;
  QLineEdit::EchoMode mode = QLineEdit::Normal;
  OnModal<QInputDialog>([&](QInputDialog* d) {
    title = d->windowTitle().toStdString();
    label = d->labelText().toStdString();
    mode = d->textEchoMode();
    d->setTextValue("pfxpw");
    d->accept();
  });
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_EQ(title, "Enter the password of the pfx file");
  EXPECT_EQ(label, "Password");
  EXPECT_EQ(mode, QLineEdit::Password);
  EXPECT_TRUE(Part<QLabel>(form, "ResultLabel")->isVisible());
  EXPECT_EQ(
      test::ShellStatus("pdfsig " + keys.File("signed.pdf") + " | grep -q 'Signature is Valid.'"),
      0);

  // A PIN typed for a signature does not stay in the window after it.
  Fill(form, {{"Edit5", "pfxpw"}, {"Edit7", keys.File("signed2.pdf")}});
  OnModal<QInputDialog>([&](QInputDialog* d) {
    d->setTextValue("pfxpw");
    d->accept();
  });
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_TRUE(Part<QLabel>(form, "ResultLabel")->isVisible());
  EXPECT_EQ(Part<QLineEdit>(form, "Edit5")->text(), "");
}

// A visible PAdES signature from the window: "Visible on page" applies to PAdES only, the page
// outline takes the proportions of the chosen page (turned by qpdf: landscape), a drag on it sets
// the rectangle the window shows, and the stamp lands there (poppler's render of the signed page
// against the unsigned one's).
TEST(MainForm, VisibleSignatureIsPlacedOnThePagePreview) {
  TKeys keys;
  TForm f;
  TMainForm& form = f.Form;
  ASSERT_EQ(test::ShellStatus("qpdf --rotate=+90:1 " + keys.File("sample.pdf") + " " +
                              keys.File("turned.pdf")),
            0);
  Fill(form, {{"Edit1", keys.File("key.pem")},
              {"Edit2", keys.File("cert.pem")},
              {"Edit6", keys.File("turned.pdf")},
              {"Edit7", keys.File("visible.pdf")}});
  auto* check = Part<QCheckBox>(form, "VisibleCheck");
  auto* preview = Part<QWidget>(form, "PagePreview");
  EXPECT_FALSE(check->isEnabled());  // XAdES
  Item(form, "SignatureStandard", 2)->setChecked(true);
  QApplication::processEvents();
  EXPECT_TRUE(check->isEnabled());
  EXPECT_TRUE(preview->isEnabled());
  check->setChecked(true);
  // The A4 page turned is 842 x 595: the outline is wider than high, centred in the preview.
  const QImage shot = preview->grab().toImage();
  auto white = [&](int X, int Y) { return shot.pixelColor(X, Y) == QColor(Qt::white); };
  EXPECT_TRUE(white(preview->width() / 2, preview->height() / 2));
  EXPECT_FALSE(white(preview->width() / 2, 5));
  QTest::mousePress(preview, Qt::LeftButton, {}, QPoint(10, 50));
  QTest::mouseRelease(preview, Qt::LeftButton, {}, QPoint(60, 75));
  std::istringstream at(Part<QLabel>(form, "VisibleAt")
                            ->text()
                            .replace(QLatin1Char(','), QLatin1Char(' '))
                            .mid(3)
                            .replace(QStringLiteral(" x "), QStringLiteral(" "))
                            .toStdString());
  double x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(at >> x >> y >> w >> h) << at.str();
  EXPECT_GT(w, 400);  // 50 of the outline's 78 pixels across 842 units
  EXPECT_LT(x + w, 842);
  EXPECT_LT(y + h, 595);
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_TRUE(Part<QLabel>(form, "ResultLabel")->isVisible());
  EXPECT_EQ(
      test::ShellStatus("pdfsig " + keys.File("visible.pdf") + " | grep -q 'Signature is Valid.'"),
      0);
  std::ostringstream rect;
  rect << x << " " << y << " " << w << " " << h;
  EXPECT_EQ(test::ShellStatus(test::SourceDir() + "/tests/interop/stamp-pixels.py " +
                              keys.File("turned.pdf") + " " + keys.File("visible.pdf") + " 1 " +
                              rect.str()),
            0)
      << rect.str();
}

TEST(MainForm, FailureShowsTheMessageAndKeepsTheInputs) {
  TKeys keys;
  TForm f;
  TMainForm& form = f.Form;
  auto failWith = [&](const std::string& Expected) {
    std::string shown;
    OnModal<QMessageBox>([&](QMessageBox* m) {
      shown = m->text().toStdString();
      EXPECT_EQ(m->icon(), QMessageBox::Critical);
      m->close();
    });
    QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
    EXPECT_EQ(shown, Expected);
    EXPECT_FALSE(Part<QLabel>(form, "ResultLabel")->isVisible());
  };
  failWith("Enter a key file path");
  Fill(form, {{"Edit1", keys.File("key.pem")},
              {"Edit2", keys.File("cert.pem")},
              {"Edit7", keys.File("out.p7s")}});
  Item(form, "SignatureStandard", 1)->setChecked(true);
  failWith("Choose a file to sign");
  EXPECT_EQ(Part<QLineEdit>(form, "Edit1")->text().toStdString(), keys.File("key.pem"));
  EXPECT_EQ(Part<QLineEdit>(form, "Edit7")->text().toStdString(), keys.File("out.p7s"));
  EXPECT_TRUE(Item(form, "SignatureStandard", 1)->isChecked());
  EXPECT_FALSE(std::filesystem::exists(keys.File("out.p7s")));
}

// Several files and a folder signed into an output folder with one password box; the list shows
// each file's state, a file that cannot be read among them included.
TEST(MainForm, SignsSeveralFilesIntoAFolder) {
  TKeys keys;
  TForm f;
  TMainForm& form = f.Form;
  namespace fs = std::filesystem;
  const std::string in = keys.File("in"), out = keys.File("out");
  fs::create_directory(in);
  fs::create_directory(out);
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
    fs::copy_file(keys.File("sample.pdf"), in + "/" + name);
  }
  fs::create_symlink(keys.File("nowhere.pdf"), keys.File("gone.pdf"));
  std::vector<std::string> asked;
  form.ChooseFile = [&](QLineEdit* E) {
    asked.push_back(E->objectName().toStdString());
    return QString::fromStdString(out);
  };
  Fill(form, {{"Edit3", keys.File("id.p12")},
              {"Edit6", "\"" + in + "\" \"" + keys.File("gone.pdf") + "\""}});
  Item(form, "SignatureStandard", 2)->setChecked(true);
  QTest::mouseClick(Part<QLineEdit>(form, "Edit7"), Qt::LeftButton);
  EXPECT_EQ(Part<QLineEdit>(form, "Edit7")->text().toStdString(), out);
  int boxes = 0;
  OnModal<QInputDialog>([&](QInputDialog* d) {
    boxes++;
    d->setTextValue("pfxpw");
    d->accept();
  });
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_EQ(boxes, 1);
  auto* list = Part<QTableWidget>(form, "BatchList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->rowCount(), 4);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(list->item(row, 1)->text(), "signed") << row;
  }
  EXPECT_EQ(list->item(3, 0)->text().toStdString(), keys.File("gone.pdf"));
  EXPECT_TRUE(list->item(3, 1)->text().startsWith("failed: Cannot read the file to sign"))
      << list->item(3, 1)->text().toStdString();
  EXPECT_EQ(Part<QLabel>(form, "ResultLabel")->text(),
            "3 of 4 files signed, 1 failed (signer: Window)");
  for (const char* name : {"a-signed.pdf", "b-signed.pdf", "c-signed.pdf"}) {
    EXPECT_EQ(test::ShellStatus("pdfsig " + out + "/" + name + " | grep -q 'Signature is Valid.'"),
              0)
        << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
  EXPECT_EQ(asked, (std::vector<std::string>{"Edit7"}));
}

// A PDF signature's reason, location and field take the place of the XML choices; the field
// drop-down lists the chosen PDF's empty signature fields, and the signature goes into the one
// chosen with the texts given.
TEST(MainForm, PdfSignatureTextsAndField) {
  TKeys keys;
  TForm f;
  TMainForm& form = f.Form;
  ASSERT_EQ(test::ShellStatus("python3 " + test::SourceDir() +
                              "/tests/interop/pdf-forms.py locked " + keys.File("form.pdf")),
            0);
  Item(form, "SignatureStandard", 2)->setChecked(true);
  QApplication::processEvents();
  EXPECT_TRUE(Part<QGroupBox>(form, "PdfSignature")->isVisible());
  EXPECT_FALSE(Part<QGroupBox>(form, "TemplateType")->isVisible());
  EXPECT_FALSE(Part<QGroupBox>(form, "RoleType")->isVisible());
  EXPECT_EQ(Part<QGroupBox>(form, "PdfSignature")->geometry(), QRect(8, 72, 766, 58));
  Fill(form, {{"Edit1", keys.File("key.pem")},
              {"Edit2", keys.File("cert.pem")},
              {"Edit6", keys.File("form.pdf")},
              {"Edit7", keys.File("out.pdf")},
              {"ReasonEdit",
               "Gepr\xC3\xBC"
               "ft"},
              {"LocationEdit", "Riga"}});
  auto* fields = Part<QComboBox>(form, "FieldCombo");
  QStringList items;
  for (int i = 0; i < fields->count(); ++i) {
    items << fields->itemText(i);
  }
  EXPECT_EQ(items, QStringList({"New field", "Author", "Reviewer", "Witness"}));
  fields->setCurrentIndex(3);
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_TRUE(Part<QLabel>(form, "ResultLabel")->isVisible());
  const std::string sig = test::ShellOutput("pdfsig " + keys.File("out.pdf") + " 2>&1");
  EXPECT_NE(sig.find("Signature Field Name: Witness\n  - Signer"), std::string::npos) << sig;
  EXPECT_NE(sig.find("Signature is Valid"), std::string::npos) << sig;
  const std::string json = test::ShellOutput("qpdf --json " + keys.File("out.pdf"));
  EXPECT_NE(json.find("\"/Reason\": \"u:Gepr\xC3\xBC"
                      "ft\""),
            std::string::npos);
  EXPECT_NE(json.find("\"/Location\": \"u:Riga\""), std::string::npos);
  // Back to XAdES: its choices return.
  Item(form, "SignatureStandard", 0)->setChecked(true);
  QApplication::processEvents();
  EXPECT_FALSE(Part<QGroupBox>(form, "PdfSignature")->isVisible());
  EXPECT_TRUE(Part<QGroupBox>(form, "TemplateType")->isVisible());
}

// Choices that do not apply to the chosen standard are disabled, and a selection that does not
// apply moves off, so that "Generate" never fails on them: CMS has no enveloped form, a PDF
// signature has no packaging, and templates and the role are XML's (the role for every layout).
TEST(MainForm, ChoicesThatDoNotApplyAreDisabled) {
  TKeys keys;
  TForm f;
  TMainForm& form = f.Form;
  struct TCase {
    int Standard;
    bool Types, Enveloped, EnvelopedKept, Templates, Roles;
  };
  for (const TCase& c :
       {TCase{1, true, false, false, false, false}, TCase{2, false, false, true, false, false},
        TCase{0, true, true, true, true, true}}) {
    SCOPED_TRACE(c.Standard);
    Item(form, "SignatureType", 2)->setChecked(true);
    Item(form, "SignatureStandard", c.Standard)->setChecked(true);
    QApplication::processEvents();
    EXPECT_EQ(Part<QGroupBox>(form, "SignatureType")->isEnabled(), c.Types);
    EXPECT_EQ(Item(form, "SignatureType", 2)->isEnabled(), c.Enveloped);
    EXPECT_EQ(Item(form, "SignatureType", 2)->isChecked(), c.EnvelopedKept);
    EXPECT_EQ(Part<QGroupBox>(form, "TemplateType")->isEnabled(), c.Templates);
    EXPECT_EQ(Part<QGroupBox>(form, "RoleType")->isEnabled(), c.Roles);
  }
  for (int t = 0; t < 5; ++t) {
    Item(form, "TemplateType", t)->setChecked(true);
    EXPECT_TRUE(Item(form, "RoleType", 1)->isEnabled());
  }

  // CAdES chosen while "Enveloped" was selected signs, detached.
  Fill(form, {{"Edit1", keys.File("key.pem")},
              {"Edit2", keys.File("cert.pem")},
              {"Edit6", keys.File("invoice.xml")},
              {"Edit7", keys.File("out.p7s")}});
  Item(form, "SignatureStandard", 1)->setChecked(true);
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_TRUE(Part<QLabel>(form, "ResultLabel")->isVisible());
  EXPECT_EQ(test::ShellStatus("openssl cms -verify -binary -inform DER -noverify -in " +
                              keys.File("out.p7s") + " -content " + keys.File("invoice.xml") +
                              " -out /dev/null 2>/dev/null"),
            0);
}

// The level below the inputs: B-T with an authority time-stamps the signature (openssl finds the
// token among its unsigned attributes); B-T or B-LT without one, and B-B with one, are refused
// before anything is written; every standard offers every level.
TEST(MainForm, SignsAtTheChosenLevel) {
  TKeys keys;
  test::TLocalTsa tsa(xadestest::Pki());
  ASSERT_FALSE(tsa.Url().empty());
  TForm f;
  TMainForm& form = f.Form;
  Fill(form, {{"Edit1", keys.File("key.pem")},
              {"Edit2", keys.File("cert.pem")},
              {"Edit6", keys.File("invoice.xml")},
              {"Edit7", keys.File("stamped.p7s")},
              {"TsaUrlEdit", tsa.Url()}});
  Item(form, "SignatureStandard", 1)->setChecked(true);
  Item(form, "SignatureLevel", 1)->setChecked(true);
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_TRUE(Part<QLabel>(form, "ResultLabel")->isVisible());
  EXPECT_EQ(test::ShellStatus("openssl cms -cmsout -print -inform DER -in " +
                              keys.File("stamped.p7s") + " | grep -q id-smime-aa-timeStampToken"),
            0);

  Fill(form, {{"Edit7", keys.File("refused.p7s")}});
  struct TCase {
    int Level;
    const char* Url;
    const char* Message;
  };
  for (const TCase& c :
       {TCase{1, "", "Signature level B-T needs a time-stamp authority: enter its URL"},
        TCase{2, "", "Signature level B-LT needs a time-stamp authority: enter its URL"},
        TCase{0, "http://127.0.0.1:9/",
              "Signature level B-B has no time-stamp: choose B-T or B-LT, or clear the "
              "time-stamp authority URL"}}) {
    SCOPED_TRACE(c.Level);
    Item(form, "SignatureLevel", c.Level)->setChecked(true);
    Fill(form, {{"TsaUrlEdit", c.Url}});
    std::string shown;
    OnModal<QMessageBox>([&](QMessageBox* m) {
      shown = m->text().toStdString();
      EXPECT_EQ(m->icon(), QMessageBox::Critical);
      m->close();
    });
    QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
    EXPECT_EQ(shown, c.Message);
    EXPECT_FALSE(Part<QLabel>(form, "ResultLabel")->isVisible());
    EXPECT_FALSE(std::filesystem::exists(keys.File("refused.p7s")));
  }
  Item(form, "SignatureLevel", 2)->setChecked(true);
  Item(form, "SignatureStandard", 2)->setChecked(true);
  EXPECT_TRUE(Item(form, "SignatureLevel", 2)->isEnabled());
  EXPECT_TRUE(Item(form, "SignatureLevel", 2)->isChecked());
}

// With a PEM key and a PFX file both filled in, the window asks which to sign with: cancelling
// signs nothing, each answer signs with that key alone, and the status line names the output and
// the signer.
TEST(MainForm, TwoKeySourcesAskWhichOne) {
  TKeys keys;
  ASSERT_EQ(test::ShellStatus("(cd " + keys.File("") +
                              " && openssl req -x509 -key key.pem -sha256 -days 30 -subj /CN=Pfx "
                              "-out pfx.pem && openssl pkcs12 -export -inkey key.pem -in pfx.pem "
                              "-passout pass:pfxpw -out pfx.p12) >/dev/null 2>&1"),
            0);
  TForm f;
  TMainForm& form = f.Form;
  Fill(form, {{"Edit1", keys.File("key.pem")},
              {"Edit2", keys.File("cert.pem")},
              {"Edit3", keys.File("pfx.p12")},
              {"Edit6", keys.File("invoice.xml")}});
  struct TCase {
    const char* Answer;  // the button's text; nullptr cancels
    const char* Output;
    const char* Signer;
  };
  for (const TCase& c : {TCase{nullptr, "none.xml", ""}, TCase{"The PFX file", "pfx.xml", "Pfx"},
                         TCase{"The PEM key file", "pem.xml", "Window"}}) {
    SCOPED_TRACE(c.Output);
    const std::string out = keys.File(c.Output);
    Fill(form, {{"Edit7", out}});
    bool asked = false, passwordAsked = false;
    OnModal<QMessageBox>([&](QMessageBox* q) {
      asked = true;
      EXPECT_EQ(q->objectName(), "KeySourceBox");
      QAbstractButton* chosen = q->button(QMessageBox::Cancel);
      for (QAbstractButton* b : q->buttons()) {
        if (c.Answer != nullptr && b->text() == c.Answer) {
          chosen = b;
        }
      }
      if (c.Answer != nullptr && std::string(c.Answer) == "The PFX file") {
        OnModal<QInputDialog>([&](QInputDialog* d) {
          passwordAsked = true;
          d->setTextValue("pfxpw");
          d->accept();
        });
      }
      chosen->click();
    });
    QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
    EXPECT_TRUE(asked);
    EXPECT_EQ(passwordAsked, std::string(c.Output) == "pfx.xml");
    EXPECT_EQ(std::filesystem::exists(out), c.Answer != nullptr);
    auto* result = Part<QLabel>(form, "ResultLabel");
    EXPECT_EQ(result->isVisible(), c.Answer != nullptr);
    if (c.Answer != nullptr) {
      EXPECT_EQ(result->text().toStdString(),
                "File successfully signed: " + out + " (signer: " + c.Signer + ")");
      // The certificate signed with is the one named (both hold the same key).
      EXPECT_NE(test::ReadFileBytes(out).find(std::string("CN=") + c.Signer), std::string::npos);
    }
  }
}

// What a verification from the window showed: the captions it chose files under, then the
// report dialog's verdict and text, or the error box's message.
struct TVerifyShown {
  std::vector<std::string> Captions;
  std::string Verdict, Report, Error;
};

// Answers the window's file choices with Files in turn, then reads and closes the report dialog
// or the error box.
void AnswerVerify(TMainForm& Form, std::vector<std::string> Files, TVerifyShown* Shown) {
  *Shown = TVerifyShown();
  Form.ChooseFileToVerify = [Files, Shown](const QString& Caption) {
    Shown->Captions.push_back(Caption.toStdString());
    const size_t next = Shown->Captions.size() - 1;
    return next < Files.size() ? QString::fromStdString(Files[next]) : QString();
  };
  OnModal<QDialog>([Shown](QDialog* d) {
    if (auto* m = qobject_cast<QMessageBox*>(d)) {
      Shown->Error = m->text().toStdString();
    } else {
      EXPECT_EQ(d->objectName(), "VerifyReport");
      Shown->Verdict = d->findChild<QLabel*>("VerdictLabel")->text().toStdString();
      auto* report = d->findChild<QPlainTextEdit*>("ReportText");
      EXPECT_TRUE(report->isReadOnly());
      EXPECT_TRUE(QFontInfo(report->font()).fixedPitch());  // monospace, as on a terminal
      Shown->Report = report->toPlainText().toStdString();
    }
    d->close();
  });
}

// "Verify…" shows the command line's report for a file signed in the window: valid, then not
// valid once the signed content is changed (that file dropped on the button), a detached CMS
// signature asks for the file it covers, and a file that holds no signature gives the error box.
TEST(MainForm, VerifyShowsTheReport) {
  TKeys keys;
  TForm f;
  TMainForm& form = f.Form;
  Fill(form, {{"Edit1", keys.File("key.pem")},
              {"Edit2", keys.File("cert.pem")},
              {"Edit6", keys.File("invoice.xml")},
              {"Edit7", keys.File("signed.xml")}});
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  ASSERT_TRUE(std::filesystem::exists(keys.File("signed.xml")));
  auto* verify = Part<QPushButton>(form, "VerifyBtn");

  TVerifyShown shown;
  AnswerVerify(form, {keys.File("signed.xml")}, &shown);
  QTest::mouseClick(verify, Qt::LeftButton);
  EXPECT_EQ(shown.Captions, std::vector<std::string>{"Choose the signed file to verify"});
  EXPECT_EQ(shown.Verdict, "Valid: 1 signature, all valid");
  EXPECT_EQ(shown.Report.rfind("Valid Signature\n", 0), 0u) << shown.Report;
  EXPECT_NE(shown.Report.find("\nSigner: CN=Window"), std::string::npos) << shown.Report;
  EXPECT_NE(shown.Report.find("\nCovers: the whole document (signatures excluded)"),
            std::string::npos)
      << shown.Report;
  EXPECT_NE(shown.Report.find("\nCertificate: not checked"), std::string::npos) << shown.Report;

  ASSERT_EQ(test::ShellStatus("sed 's/121.00/999.00/' " + keys.File("signed.xml") + " > " +
                              keys.File("tampered.xml")),
            0);
  AnswerVerify(form, {}, &shown);
  QMimeData dropped;
  dropped.setUrls({QUrl::fromLocalFile(QString::fromStdString(keys.File("tampered.xml")))});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(verify, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(verify, &drop);
  EXPECT_EQ(shown.Verdict, "Not valid: 1 of 1 signature not valid");
  EXPECT_FALSE(shown.Report.empty());
  EXPECT_NE(shown.Report.rfind("Valid Signature", 0), 0u) << shown.Report;

  Fill(form, {{"Edit7", keys.File("signed.p7s")}});
  Item(form, "SignatureStandard", 1)->setChecked(true);
  Item(form, "SignatureType", 0)->setChecked(true);
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  ASSERT_TRUE(std::filesystem::exists(keys.File("signed.p7s")));
  AnswerVerify(form, {keys.File("signed.p7s"), keys.File("invoice.xml")}, &shown);
  QTest::mouseClick(verify, Qt::LeftButton);
  EXPECT_EQ(shown.Captions,
            (std::vector<std::string>{"Choose the signed file to verify",
                                      "Choose the file the detached signature covers"}));
  EXPECT_EQ(shown.Report.rfind("Valid Signature\n", 0), 0u) << shown.Report;

  AnswerVerify(form, {keys.File("cert.pem")}, &shown);
  QTest::mouseClick(verify, Qt::LeftButton);
  EXPECT_TRUE(shown.Verdict.empty());
  EXPECT_NE(shown.Error.find(keys.File("cert.pem")), std::string::npos) << shown.Error;
}

// "Extend…" asks for the signed file, the level, a detached signature's original and the output,
// and extends with the authority the window names: an openssl signature gains its time-stamp,
// the signed parts kept (openssl still verifies it).
TEST(MainForm, ExtendAddsTheTimeStamp) {
  TKeys keys;
  test::TLocalTsa tsa(xadestest::Pki());
  ASSERT_FALSE(tsa.Url().empty());
  const std::string in = keys.File("invoice.xml");
  const std::string sig = keys.File("peer.p7s");
  const std::string out = keys.File("extended.p7s");
  ASSERT_EQ(test::ShellStatus("openssl cms -sign -cades -binary -outform DER -signer " +
                              keys.File("cert.pem") + " -inkey " + keys.File("key.pem") + " -in " +
                              in + " -out " + sig),
            0);
  TForm f;
  TMainForm& form = f.Form;
  Fill(form, {{"TsaUrlEdit", tsa.Url()}});
  std::vector<std::string> captions;
  std::vector<std::string> answers = {sig, in};
  form.ChooseFileToVerify = [&](const QString& Caption) {
    captions.push_back(Caption.toStdString());
    const std::string a = answers.empty() ? std::string() : answers.front();
    if (!answers.empty()) {
      answers.erase(answers.begin());
    }
    return QString::fromStdString(a);
  };
  form.ChooseExtendLevel = [] { return QStringLiteral("B-T"); };
  form.ChooseExtendedFile = [&] { return QString::fromStdString(out); };
  QTest::mouseClick(Part<QPushButton>(form, "ExtendBtn"), Qt::LeftButton);
  EXPECT_EQ(captions, (std::vector<std::string>{"Choose the signed file to extend",
                                                "Choose the file the detached signature covers"}));
  ASSERT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(Part<QLabel>(form, "ResultLabel")->text().toStdString(),
            "File successfully extended: " + out);
  EXPECT_EQ(test::ShellStatus("openssl cms -verify -binary -inform DER -in " + out + " -content " +
                              in + " -noverify -out /dev/null 2>/dev/null"),
            0);
  const std::string printed =
      test::ShellOutput("openssl cms -cmsout -print -inform DER -in " + out + " 2>/dev/null");
  EXPECT_NE(printed.find("id-smime-aa-timeStampToken"), std::string::npos);
}

// A token holding an authentication and a signing certificate (and one without a key): the window
// asks which to sign with in a list box that offers the two with keys, and signs with the one
// picked; cancelling the box signs nothing.
TEST(MainForm, TokenWithSeveralSigningCertificatesAsksWhichOne) {
  const std::string module = "/usr/lib/softhsm/libsofthsm2.so";
  if (!std::filesystem::exists(module)) {
    GTEST_SKIP() << "SoftHSM2 not installed";
  }
  TTempDir dir;
  ASSERT_EQ(test::ShellStatus(test::SourceDir() + "/scripts/make-pki.sh token " +
                              dir.File("token") + " choice >/dev/null 2>&1"),
            0);
  setenv("SOFTHSM2_CONF", dir.File("token/softhsm2.conf").c_str(), 1);
  ASSERT_EQ(test::ShellStatus("cp " + test::SourceDir() + "/data/samples/sample.txt " + dir.Path()),
            0);
  TForm f;
  TMainForm& form = f.Form;
  Fill(form, {{"Edit4", module},
              {"Edit5", "1234"},
              {"Edit6", dir.File("sample.txt")},
              {"Edit7", dir.File("out.p7s")}});
  Item(form, "SignatureStandard", 1)->setChecked(true);
  Item(form, "SignatureType", 0)->setChecked(true);
  QStringList offered;
  OnModal<QInputDialog>([&](QInputDialog* d) {
    offered = d->comboBoxItems();
    for (const QString& item : offered) {
      if (item.startsWith("\"auth\"")) {
        d->setTextValue(item);
      }
    }
    d->accept();
  });
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  ASSERT_EQ(offered.size(), 2) << offered.join("\n").toStdString();
  EXPECT_TRUE(Part<QLabel>(form, "ResultLabel")->isVisible());
  EXPECT_EQ(form.Workflow().CAdES().Certificate().SubjectCommonName(),
            "Card Holder (Authentication)");
  EXPECT_EQ(
      test::ShellStatus("openssl cms -verify -binary -inform DER -purpose any -in " +
                        dir.File("out.p7s") + " -content " + dir.File("sample.txt") + " -CAfile " +
                        dir.File("token/ca.pem") + " -out /dev/null >/dev/null 2>&1"),
      0);

  std::filesystem::remove(dir.File("out.p7s"));
  OnModal<QInputDialog>([](QInputDialog* d) { d->reject(); });
  std::string shown;
  QTimer::singleShot(0, [&] {
    OnModal<QMessageBox>([&](QMessageBox* m) {
      shown = m->text().toStdString();
      m->close();
    });
  });
  QTest::mouseClick(Part<QPushButton>(form, "GenerateBtn"), Qt::LeftButton);
  EXPECT_EQ(shown, "No token certificate was chosen");
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.p7s")));
}

// An Xvfb of our own when there is no display; stopped at the end.
class TDisplay {
 public:
  TDisplay() {
    if (std::getenv("DISPLAY") != nullptr || std::getenv("QT_QPA_PLATFORM") != nullptr) {
      return;
    }
    std::string display = ":" + std::to_string(90 + getpid() % 500);
    const char* argv[] = {"Xvfb",        display.c_str(), "-screen", "0",
                          "1600x900x24", "-nolisten",     "tcp",     nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&FPid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
      std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
      for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (std::filesystem::exists(socket)) {
        setenv("DISPLAY", display.c_str(), 1);
      } else {
        Stop();
      }
    } else {
      FPid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (FPid == 0) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
  }
  ~TDisplay() { Stop(); }

 private:
  void Stop() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
      FPid = 0;
    }
  }
  pid_t FPid = 0;
};

}  // namespace
}  // namespace kelm

int main(int argc, char** argv) {
  kelm::TDisplay display;
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
