#include "Unit1.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHelpEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QMessageBox>
#include <QMimeData>
#include <QScopeGuard>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "convert/conversion.h"
#include "editor_colours.h"
#include "errors.h"
#include "convert/output_path.h"
#include "program_highlighter.h"
#include "window_placement.h"
#include "convert/source.h"
#include "files/exit_cleanup.h"
#include "files/output_file.h"
#include "platform_names.h"
#include "source_file.h"
#include "ui_Unit1.h"

namespace {

// Pairs of description and patterns, "|" between them, "*.*" for all files.
constexpr char kSourceFilter[] = "Kelvraﾃｷｽﾄ(*.txt,*.kvb)|*.txt;*.kvb|すべてのファイル(*.*)|*.*";

constexpr char kEmptyText[] = "テキストが空です";
constexpr char kConfirmConversion[] = "このファイルをＳ形式に変換します";
constexpr char kTextTooLarge[] = "文字列の大きさが ﾒﾓ の制限を越えました";
constexpr char kConvertDone[] = "convert done.";
constexpr char kConvertInvalid[] = "convert result is invalid.";

// Texts up to this many characters are marked whole when loaded; a larger
// one is marked as its lines come into view, since marking takes about as
// long as loading.
constexpr qsizetype kMarkWholeTextUpTo = 1 << 20;

// A text up to this many characters goes into the editor at once (in well
// under a tenth of a second); a larger one a piece at a time, each piece
// taking about kPieceTime milliseconds, the first of kFirstPiece characters.
constexpr qsizetype kFillAtOnceUpTo = 1 << 20;
constexpr qsizetype kFirstPiece = 1 << 16;
constexpr qint64 kPieceTime = 10;

// Where the piece of about `size` characters from `at` ends: after a line
// feed where one is near, never inside a CR LF or a surrogate pair.
qsizetype PieceEnd(const QString& text, qsizetype at, qsizetype size) {
  if (text.size() - at <= size) return text.size();
  const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'), at + size);
  if (lineFeed >= 0 && lineFeed - at <= 2 * size) return lineFeed + 1;
  qsizetype end = at + size;
  if ((text[end - 1] == QLatin1Char('\r') && text[end] == QLatin1Char('\n')) || text[end].isLowSurrogate()) ++end;
  return end;
}

// The tool tip lists this many warnings at most.
constexpr int kMaxWarningsShown = 20;

// A command's failure, with the message for the user.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns a filter of description|patterns pairs into Qt's name filters.
// "*.*" becomes "*": on this system a name needs no dot to be a file.
QStringList NameFilters(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList result;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& pattern : patterns) {
      if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
    }
    result << parts[i] + QLatin1String(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return result;
}

// The wait cursor while a step runs that can take a noticeable time.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// A Latin font first, a Japanese one for the rest: the IPA fonts draw
// ASCII " and ' as curly quotes, which in a program text must look like the
// characters they are. Debian's fonts first, then Windows' own. Sizes in
// pixels: the layout is drawn for 12-pixel window text.
QFont WindowFont() {
  QFont font;
  font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("IPAPGothic"),
                    QStringLiteral("Segoe UI"), QStringLiteral("MS PGothic")});
  font.setPixelSize(12);
  return font;
}

// Inconsolata's characters are half an em wide, as the half-width ones of
// IPA Gothic: a column is 6.5 pixels for ASCII and kana alike, and a kanji
// takes two. On Windows: Consolas, and MS Gothic for the Japanese.
QFont EditorFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Inconsolata"), QStringLiteral("IPAGothic"),
                    QStringLiteral("Consolas"), QStringLiteral("MS Gothic")});
  font.setStyleHint(QFont::TypeWriter);
  font.setPixelSize(13);
  return font;
}

// The character (one or two UTF-16 units) that starts at `index`.
QString CharacterAt(QStringView text, qsizetype index) {
  const bool pair = text[index].isHighSurrogate() && index + 1 < text.size() &&
                    text[index + 1].isLowSurrogate();
  return text.sliced(index, pair ? 2 : 1).toString();
}

// "U+" and the code point in at least four upper-case hexadecimal digits.
QString CodePointName(char32_t codePoint) {
  return QStringLiteral("U+%1").arg(QStringLiteral("%1").arg(codePoint, 4, 16, QLatin1Char('0')).toUpper());
}

// Why "convert" refuses `character`.
QString UnwritableText(const QString& character, tamso::TextEncoding encoding) {
  return QStringLiteral("文字「%1」(%2) は %3 のファイルに書けません")
      .arg(character, CodePointName(character.toUcs4().value(0)), tamso::EncodingName(encoding));
}

QString WarningText(const tamso::Warning& warning) {
  const QString text = QString::fromStdString(warning.text);
  if (warning.line == 0) return text;
  return QStringLiteral("line %1: %2").arg(warning.line).arg(text);
}

// A conversion's warnings for the status's tool tip: why the result is
// invalid first, then the first of the others and how many more there were.
class ConversionWarnings {
 public:
  void Add(const tamso::Warning& warning) {
    if (reason_.isEmpty() && tamso::MakesResultInvalid(warning.kind)) {
      reason_ = WarningText(warning);
      return;
    }
    if (++count_ <= kMaxWarningsShown) shown_ << WarningText(warning);
  }

  QStringList ToolTip(const tamso::ConversionReport& report) const {
    QStringList lines;
    if (!reason_.isEmpty()) lines << reason_;
    if (report.storedLines == 0) lines << QString::fromUtf8(tamso::kNoLineStoredText);
    lines << shown_;
    if (count_ > kMaxWarningsShown) lines << QStringLiteral("(%1 more)").arg(count_ - kMaxWarningsShown);
    return lines;
  }

 private:
  QString reason_;  // the first warning that makes the result invalid
  QStringList shown_;
  qsizetype count_ = 0;  // of the others
};

}  // namespace

// While a file is being loaded the message loop runs: the commands wait,
// and the editor takes no typing, until the text is in.
class TForm1::LoadGuard {
 public:
  explicit LoadGuard(TForm1* form) : form_(form), wasReadOnly_(form->ui->Memo1->isReadOnly()) {
    form_->loading_ = true;
    form_->ui->Memo1->setReadOnly(true);
  }
  ~LoadGuard() {
    form_->ui->Memo1->setReadOnly(wasReadOnly_);
    form_->loading_ = false;
  }
  LoadGuard(const LoadGuard&) = delete;
  LoadGuard& operator=(const LoadGuard&) = delete;

 private:
  TForm1* form_;
  bool wasReadOnly_;
};

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()) {
  ui->setupUi(this);
  highlighter_ = new ProgramHighlighter(ui->Memo1->document(), sourceEncoding_);
  // The form's size is the outer size: under a window manager the frame
  // is taken from the client area.
  new WindowPlacement(this, QRect(QPoint(200, 107), size()));
  setFont(WindowFont());
  // The label fits its caption, whatever width the font gives it.
  ui->Label1->adjustSize();
  ui->Memo1->setFont(EditorFont());
  ApplyEditorColours();

  lastNameFilter_ = NameFilters(QString::fromUtf8(kSourceFilter)).constFirst();
  // Building the dialog takes longer than the rest of the window: it is
  // made once the window is up, from the message loop.
  QTimer::singleShot(0, this, &TForm1::CreateOpenDialog);

  // A file dropped anywhere on the window is opened; the editor and the
  // address field would otherwise take it as text.
  setAcceptDrops(true);
  ui->Memo1->viewport()->installEventFilter(this);
  ui->Edit2->installEventFilter(this);
  // A long path is shown whole while the path field has the focus.
  ui->Edit1->installEventFilter(this);

  // Text copied from the editor holds the separators, not their stand-ins.
  connect(QGuiApplication::clipboard(), &QClipboard::changed, this, &TForm1::RestoreSeparators);
  connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  ui->Button2->setFocus();
}

TForm1::~TForm1() = default;

// The editor's text, background and marks, from the window's palette.
void TForm1::ApplyEditorColours() {
  const EditorColours colours = EditorColoursFor(palette());
  QPalette editor = ui->Memo1->palette();
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    editor.setColor(group, QPalette::Text, colours.text);
    editor.setColor(group, QPalette::Base, colours.background);
  }
  ui->Memo1->setPalette(editor);
  highlighter_->setColours(colours);
}

// A desktop that changes its palette (a dark scheme chosen) changes the
// editor's colours with it.
void TForm1::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) {
    ApplyEditorColours();
    TintStatus();
  }
  QWidget::changeEvent(event);
}

void TForm1::Button2Click() {
  if (loading_) return;
  QString path;
  if (ChooseSourceFile(path)) OpenFile(path);
}

void TForm1::OpenFile(const QString& path) {
  if (loading_) return;
  // The dialog offers the path opened last, however it came.
  lastFileName_ = path;
  RunCommand([this, &path] { LoadSource(path); });
}

// The first local file among the dropped URLs; empty if there is none.
QString TForm1::DroppedFile(const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) return url.toLocalFile();
  }
  return {};
}

// Takes a drag that carries a file, as a copy: a file manager must never
// take the drop for a move.
void TForm1::AcceptFileDrag(QDragMoveEvent* event) {
  if (!DroppedFile(event->mimeData()).isEmpty() && (event->possibleActions() & Qt::CopyAction)) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  }
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) { AcceptFileDrag(event); }

void TForm1::dragMoveEvent(QDragMoveEvent* event) { AcceptFileDrag(event); }

void TForm1::dropEvent(QDropEvent* event) {
  const QString path = DroppedFile(event->mimeData());
  if (path.isEmpty() || !(event->possibleActions() & Qt::CopyAction)) return;
  event->setDropAction(Qt::CopyAction);
  event->accept();
  // Opened once the drop is over, so the drag source is not kept waiting
  // on an error box.
  QTimer::singleShot(0, this, [this, path] { OpenFile(path); });
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::Resize:
    case QEvent::FontChange:
      if (watched == ui->Edit1) FitPath();
      break;
    case QEvent::Paint:
      // Marks what is about to be shown of a text whose marks were deferred.
      if (watched == ui->Memo1->viewport()) {
        const QPlainTextEdit* memo = ui->Memo1;
        highlighter_->markBlocks(memo->cursorForPosition(QPoint(0, 0)).block(),
                                 memo->cursorForPosition(QPoint(0, memo->viewport()->height())).block());
      }
      break;
    case QEvent::ToolTip:
      if (watched == ui->Memo1->viewport()) {
        ShowCharacterNote(static_cast<QHelpEvent*>(event));
        return true;
      }
      break;
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (DroppedFile(drop->mimeData()).isEmpty()) break;
      if (event->type() == QEvent::Drop)
        dropEvent(drop);
      else
        AcceptFileDrag(static_cast<QDragMoveEvent*>(event));
      return true;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::RestoreSeparators(QClipboard::Mode mode) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Only what this program put there: another's text is not ours to change.
  const bool ours = (mode == QClipboard::Clipboard && clipboard->ownsClipboard()) ||
                    (mode == QClipboard::Selection && clipboard->ownsSelection());
  if (!ours) return;
  const QString text = clipboard->text(mode);
  const QString restored = tamso::WithSeparators(text);
  // Setting it changes it again, then with nothing to restore.
  if (restored != text) clipboard->setText(restored, mode);
}

// The character under the pointer, when it is one the highlighter marks:
// what it is, or why "convert" will refuse it.
void TForm1::ShowCharacterNote(const QHelpEvent* event) {
  const QString note = CharacterNote(CharacterUnder(event->pos()));
  if (note.isEmpty()) {
    QToolTip::hideText();
  } else {
    QToolTip::showText(event->globalPos(), note, ui->Memo1->viewport());
  }
}

// The character drawn at `point` of the editor's viewport; empty if none.
QString TForm1::CharacterUnder(const QPoint& point) const {
  const QPlainTextEdit* memo = ui->Memo1;
  const QTextCursor nearest = memo->cursorForPosition(point);
  // The nearest gap between characters: the character is on one side of it
  // (a character outside the BMP is two units, one cursor step).
  QTextCursor before = nearest;
  const bool hasBefore = before.movePosition(QTextCursor::PreviousCharacter);
  for (const int position : {nearest.position(), hasBefore ? before.position() : -1}) {
    if (position < 0) continue;
    QTextCursor character(memo->document());
    character.setPosition(position);
    const QRect left = memo->cursorRect(character);
    if (!character.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor)) continue;
    const QRect right = memo->cursorRect(character);
    if (left.top() == right.top() && point.x() >= left.left() && point.x() < right.left() &&
        point.y() >= left.top() && point.y() <= left.bottom()) {
      return character.selectedText();
    }
  }
  return {};
}

QString TForm1::CharacterNote(const QString& character) const {
  if (character.isEmpty()) return {};
  const char16_t first = character[0].unicode();
  if (const char16_t meant = tamso::StoodFor(first); meant != first) {
    return QStringLiteral("%1 (%2): a character of the text, not a line break")
        .arg(CodePointName(meant),
             meant == QChar::LineSeparator ? QStringLiteral("line separator")
                                           : QStringLiteral("paragraph separator"));
  }
  std::string bytes;
  if (tamso::EncodeText(character, sourceEncoding_, bytes, sourceForms_.get()) < 0) return {};
  return UnwritableText(character, sourceEncoding_);
}

void TForm1::Button1Click() {
  if (loading_) return;
  RunCommand([this] {
    const std::string text = [this] {
      const BusyCursor busy;
      return EditorText();
    }();
    if (!tamso::HoldsLines(text)) {
      ShowNotice(QString::fromUtf8(kEmptyText));
      return;
    }
    // What "convert" would refuse is refused before the question.
    tamso::RefuseOutputOverSource(OutputFileName, sourcePath_);
    if (!AskToConvert()) return;

    const BusyCursor busy;
    ConversionWarnings warnings;
    tamso::ConversionOptions options;
    options.sourcePath = sourcePath_;
    options.onWarning = [&warnings](const tamso::Warning& warning) { warnings.Add(warning); };
    // The conversion warns of a NUL that ended the file's text as it does
    // for any source, from the bytes that followed it.
    tamso::TextThenNulSource bytes(text, sourceAfterNul_);
    tamso::SplitLineSource lines(bytes);
    // The field's whole text is the address, decimal or "$" hexadecimal as
    // the original tool read it; any other text (0x8000 too) is warned of,
    // and the default is used.
    const tamso::ConversionReport report =
        tamso::RunConversion(lines, ui->Edit2->text().toStdString(), OutputFileName, options);

    const bool invalid = tamso::ResultIsInvalid(report);
    ShowStatus(QString::fromUtf8(invalid ? kConvertInvalid : kConvertDone), warnings.ToolTip(report),
               invalid);
    ForgetSource();
    ui->Memo1->clear();
    // The focus goes to "open", the next step; an active Qt window would hand
    // it to the first control that takes it anyway.
    const bool hadFocus = ui->Button1->hasFocus();
    ui->Button1->setEnabled(false);
    if (hadFocus) ui->Button2->setFocus();
  });
}

void TForm1::CreateOpenDialog() {
  if (OpenDialog1) return;
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  // Qt's own dialog, the same on every desktop: it takes a typed name of a
  // file that does not exist, and the load then reports it.
  OpenDialog1->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setFileMode(QFileDialog::AnyFile);
  OpenDialog1->setNameFilters(NameFilters(QString::fromUtf8(kSourceFilter)));
}

bool TForm1::ChooseSourceFile(QString& path) {
  CreateOpenDialog();
  // Cancel leaves the remembered path and filter as they were.
  OpenDialog1->selectNameFilter(lastNameFilter_);
  if (!lastFileName_.isEmpty()) OpenDialog1->selectFile(lastFileName_);
  const int result = OpenDialog1->exec();
  // Return in the name box can leave its completion list on screen over the
  // window after the dialog has closed; close it with the dialog.
  for (QCompleter* completer : OpenDialog1->findChildren<QCompleter*>()) {
    if (completer->popup()) completer->popup()->hide();
  }
  if (result != QDialog::Accepted) return false;
  const QStringList files = OpenDialog1->selectedFiles();
  if (files.isEmpty()) return false;
  path = files.constFirst();
  // The dialog names the filter by its description only, which it does not
  // take back; keep the whole filter that goes with it.
  const QString shown = OpenDialog1->selectedNameFilter();
  for (const QString& filter : OpenDialog1->nameFilters()) {
    if (filter.startsWith(shown + QLatin1String(" ("))) lastNameFilter_ = filter;
  }
  return true;
}

// What "open" reads and decodes, away from the window.
struct TForm1::ReadSource {
  tamso::SourceFileText file;
  tamso::DecodedText decoded;
  std::optional<tamso::Warning> nul;
};

void TForm1::LoadSource(const QString& path) {
  const BusyCursor busy;
  const LoadGuard loading(this);
  const std::string pathBytes = CorePath(path);
  // Read and decoded on a thread of its own: meanwhile the window repaints
  // (the closed dialog's place first) and answers.
  ReadSource read = AwayFromWindow([&pathBytes] {
    ReadSource result;
    try {
      result.file = tamso::ReadSourceFile(pathBytes, kMemoCapacity);
    } catch (const tamso::TextTooLarge&) {
      throw CommandError(kTextTooLarge);
    }
    result.decoded = tamso::DecodeSourceText(result.file.text);
    result.nul = tamso::EndingNulWarning(result.file);
    return result;
  });
  ShowText(read.decoded.text, read.decoded.encoding);
  // What "convert" will warn of whatever the editor holds: said at once.
  QStringList notes{QStringLiteral("Encoding: %1").arg(tamso::EncodingName(read.decoded.encoding))};
  if (read.nul) notes << WarningText(*read.nul);
  ShowPath(path, notes);
  ui->Button1->setEnabled(true);
  OutputFileName = tamso::OutputPathFor(pathBytes);
  sourcePath_ = pathBytes;
  sourceEncoding_ = read.decoded.encoding;
  sourceForms_ = std::move(read.decoded.forms);
  sourceAfterNul_ = std::move(read.file.afterNul);
}

// Runs `work` on a thread of its own while the message loop runs here, and
// hands back its result or rethrows what it threw. The thread touches no
// widget, and never takes the exit signals.
template <typename Work>
auto TForm1::AwayFromWindow(Work work) -> decltype(work()) {
  using Result = decltype(work());
  QEventLoop loop;
  std::packaged_task<Result()> task([&work, &loop] {
    auto quit = qScopeGuard([&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
    return work();
  });
  std::future<Result> result = task.get_future();
  std::thread thread = [&task] {
    const tamso::ExitSignalsHeld held;
    return std::thread(std::move(task));
  }();
  const auto join = qScopeGuard([&thread] { thread.join(); });
  // A loop that ends early (the application quits) still waits for it.
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop.exec();
  result.wait();
  return result.get();
}

// A large text goes in a piece at a time, the message loop running between
// the pieces, so that the window never stops answering; it ends as
// setPlainText leaves a text: no undo history, not modified.
void TForm1::FillEditor(const QString& text) {
  QPlainTextEdit* memo = ui->Memo1;
  if (text.size() <= kFillAtOnceUpTo) {
    memo->setPlainText(text);
    return;
  }
  QTextDocument* document = memo->document();
  memo->clear();
  document->setUndoRedoEnabled(false);
  const auto done = qScopeGuard([document] {
    document->setUndoRedoEnabled(true);
    document->setModified(false);
  });
  QTextCursor end(document);
  QElapsedTimer timer;
  qsizetype piece = kFirstPiece;
  for (qsizetype at = 0; at < text.size();) {
    const qsizetype stop = PieceEnd(text, at, piece);
    timer.start();
    end.movePosition(QTextCursor::End);
    end.insertText(text.sliced(at, stop - at));
    at = stop;
    QCoreApplication::processEvents();
    // Pieces sized to take about kPieceTime each on this machine, now.
    const qint64 took = std::max<qint64>(timer.elapsed(), 1);
    piece = std::clamp<qsizetype>(piece * kPieceTime / took, kFirstPiece / 16, kFirstPiece * 16);
  }
}


// Hands a new text to the editor. Should that fail part-way, the editor
// gets its old text back, or, where even that fails, the window goes back to
// its start state: the editor never shows one file with another's path.
void TForm1::ShowText(const QString& text, tamso::TextEncoding encoding) {
  const QString oldText = ui->Memo1->document()->toRawText();
  const tamso::TextEncoding oldEncoding = highlighter_->encoding();
  const auto show = [this](const QString& shown, tamso::TextEncoding shownEncoding) {
    // The old text goes first, so only the new one is marked, and in its
    // own encoding.
    const auto undefer = qScopeGuard([this] { highlighter_->setDeferred(false); });
    ui->Memo1->clear();
    highlighter_->setEncoding(shownEncoding);
    highlighter_->setDeferred(shown.size() > kMarkWholeTextUpTo);
    FillEditor(shown);
  };
  try {
    show(text, encoding);
  } catch (...) {
    try {
      show(oldText, oldEncoding);
    } catch (...) {
      ShowStartState();
    }
    throw;
  }
}

// The opened file's path in the path field, with the file's name in view:
// a path too long for the field loses its middle while the field has no
// focus, and is whole in the tool tip. `notes` go in the tool tip, and a
// warning among them (after the first, the encoding) tints the field.
void TForm1::ShowPath(const QString& path, const QStringList& notes) {
  ShowStatus(path, notes, notes.size() > 1);
  shownPath_ = path;
  FitPath();
}

void TForm1::ShowStatus(const QString& text, const QStringList& tip, bool warns) {
  shownPath_.clear();
  ui->Edit1->setText(text);
  ui->Edit1->setCursorPosition(0);
  pathTip_ = tip;
  ui->Edit1->setToolTip(tip.join(QLatin1Char('\n')));
  statusWarns_ = warns;
  TintStatus();
}

void TForm1::TintStatus() {
  QPalette palette = QPalette();
  if (statusWarns_) {
    palette = this->palette();
    palette.setColor(QPalette::Base, NoticeBackground(this->palette()));
  }
  ui->Edit1->setPalette(palette);
}

// The path whole while the field has the focus (to be selected and copied),
// else as much of it as fits, the file's name kept.
void TForm1::FitPath() {
  if (shownPath_.isEmpty()) return;
  QLineEdit* field = ui->Edit1;
  QStyleOptionFrame option;
  option.initFrom(field);
  option.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
  // The line edit keeps two pixels free on each side of its text.
  const int room =
      field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field).width() - 4;
  const QString fitted = field->fontMetrics().elidedText(shownPath_, Qt::ElideMiddle, room);
  const bool whole = field->hasFocus() || fitted == shownPath_;
  field->setText(whole ? shownPath_ : fitted);
  field->setCursorPosition(whole && field->hasFocus() ? static_cast<int>(shownPath_.size()) : 0);
  QStringList tip = pathTip_;
  if (fitted != shownPath_) tip.prepend(shownPath_);
  field->setToolTip(tip.join(QLatin1Char('\n')));
}

void TForm1::ShowStartState() {
  ui->Memo1->clear();
  ShowStatus({}, {}, false);
  ui->Button1->setEnabled(false);
  ForgetSource();
}

void TForm1::ForgetSource() {
  OutputFileName.clear();
  sourcePath_.clear();
  sourceForms_.reset();
  sourceAfterNul_ = {};
}

QString EditorLines(const QTextDocument& document) {
  // The raw text keeps every character as typed (toPlainText would turn
  // no-break spaces into spaces); blocks end in paragraph separators.
  QString text = document.toRawText();
  // Shift+Enter breaks a line without a new paragraph; it is a line break too.
  for (QChar& c : text) {
    if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) c = QLatin1Char('\n');
  }
  return text;
}

// The editor's text as a source file's bytes, in the file's encoding; the
// core splits it into lines as it splits any source.
std::string TForm1::EditorText() const {
  const QTextDocument* document = ui->Memo1->document();
  const QString text = EditorLines(*document);
  std::string bytes;
  const qsizetype bad = tamso::EncodeText(text, sourceEncoding_, bytes, sourceForms_.get());
  if (bad >= 0) {
    const qsizetype line = text.left(bad).count(QLatin1Char('\n')) + 1;
    throw CommandError(QStringLiteral("%1 行目の%2")
                           .arg(line)
                           .arg(UnwritableText(CharacterAt(text, bad), sourceEncoding_))
                           .toStdString());
  }
  return bytes;
}

bool TForm1::AskToConvert() {
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                  QString::fromUtf8(kConfirmConversion), QMessageBox::Ok | QMessageBox::Cancel,
                  this);
  box.setDefaultButton(QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  return box.exec() == QMessageBox::Ok;
}

void TForm1::ShowNotice(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                  this);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

// The error report: stop icon, one OK button, the message and a full stop.
// While it shows, the rest of the application takes no input.
void TForm1::ShowError(const QString& message) {
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                  message + QLatin1Char('.'), QMessageBox::Ok, this);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

// Runs one command; whatever it throws ends the command, not the program.
void TForm1::RunCommand(const std::function<void()>& command) {
  try {
    command();
  } catch (const std::bad_alloc&) {
    ShowError(QStringLiteral("メモリが足りません"));
  } catch (const std::exception& error) {
    ShowError(QString::fromUtf8(error.what()));
  } catch (...) {
    ShowError(QStringLiteral("予期しないエラーが発生しました"));
  }
}
