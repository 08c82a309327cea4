; The ZEVIK setup program: installs ZEVIK for the current user, updates it in place when the service has
; downloaded it into the per-user updates folder, and removes it again. It never ends a running host or
; its service: it asks the host to close as Windows does and waits, because a service killed mid-write
; loses orders. Every change to the install folder is a step of the setup engine (setupengine.exe),
; which works from manifests: the new version is written beside the old one, checked file by file, and
; swapped in as one transaction that either commits or leaves the previous version whole. What a run is
; to do (update or not, the folder, the version road) is the engine's answer too, given once at the
; start (planRun), and so is the uninstaller's (un.onInit); the engine closes and starts the host and
; decides what a removal leaves. This script keeps the pages, the texts, the registry, the shortcut and
; the order of the engine's steps.
;
; scripts/package builds it and defines: VERSION (as in the file name), FILE_VERSION (four numbers),
; PAYLOAD_FILES (the File commands of the files it carries), ENGINE (setupengine.exe), PACKAGE_MANIFEST
; (every file of the version with its size and SHA-256), ICON, WIZARD_BITMAP, SIZES (PAYLOAD_KB),
; OUT_FILE; UNINSTALLER_SIGN when signing; PATCH (the versions it applies to, as its texts name them:
; "1.0.0 ya da 1.1.0") for a patch, which carries
; only the files that changed and takes the rest from the installation.

!ifndef VERSION | FILE_VERSION | PAYLOAD_FILES | ENGINE | PACKAGE_MANIFEST | ICON | WIZARD_BITMAP | SIZES | OUT_FILE
  !error "Build the setup program with scripts/package"
!endif

Unicode true
Target amd64-unicode          ; Windows x64 only, like the host it carries
ManifestDPIAware true
RequestExecutionLevel user    ; everything lives in the user's own folders and registry
SetCompressor lzma           ; each file on its own: a file that an update reuses is skipped, not unpacked
CRCCheck force                ; a damaged download never installs, not even with /NCRC
AllowSkipFiles off            ; a file that cannot be written fails the run instead of being left out
ShowInstDetails nevershow
ShowUninstDetails nevershow

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include WinVer.nsh
!include "${SIZES}"
!include "${PAYLOAD_FILES}"


!define PRODUCT "ZEVIK"
!define PUBLISHER "ZEVIK"
!define HOST_EXE "ZEVIK.exe"
; The host's window class and the locks are the engine's to use: this program closes, starts and locks
; nothing itself (scripts/package hands makensis the names of include/names.h all the same).
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZEVIK"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define SHORTCUT "$SMPROGRAMS\ZEVIK.lnk"
!define DEFAULT_DIR "$LOCALAPPDATA\Programs\ZEVIK"
!define WORK "$INSTDIR\.setup"             ; the engine's work folder: new\ the version being written
; The longest install folder accepted, in UTF-16 units. This script writes the new version's files into
; ${WORK}\new\ with plain paths, which Windows refuses past 259 units unless long paths are enabled, and
; scripts/package refuses a payload whose deepest file would not fit there below a folder this long.
; The default folder must always fit: C:\Users\ (9), a profile folder's name (at most about 40: a
; 20-letter account name with .COMPUTER or .DOMAIN and .000 when the name is taken) and
; \AppData\Local\Programs\ZEVIK (30) make 79; 120 leaves room for a profile root elsewhere and still
; leaves 127 units to the payload's deepest path.
!define LONGEST_FOLDER 120
!define MANIFEST_NAME "ZEVIK.manifest"     ; the installed manifest: the files that are ZEVIK's
!define FREE_MS 60000                      ; how long a running host is given to close
!define REASON_FILE "$PLUGINSDIR\reason.txt" ; where a failed step of the engine says why
!define GPTR 0x40                          ; GlobalAlloc: fixed and zeroed
!define INFINITE -1
!define STARTUPINFO_BYTES 104              ; STARTUPINFOW and PROCESS_INFORMATION on x64
!define PROCESS_INFORMATION_BYTES 24
!define /math NEEDED_MB ${PAYLOAD_KB} / 1024   ; the new version is written while the old one stays
!define /redef /math NEEDED_MB ${NEEDED_MB} + 64

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "${DEFAULT_DIR}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=1055 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1055 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "FileDescription" "${PRODUCT} kurulumu"
VIAddVersionKey /LANG=1055 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1055 "LegalCopyright" "${PUBLISHER}"

!ifdef UNINSTALLER_SIGN
  !uninstfinalize '${UNINSTALLER_SIGN} "%1"' = 0 ; a failed signature stops the build
!endif

Var updateMode      ; 1 when started from the updates folder: no pages, only the progress window
Var found           ; what the engine found in $INSTDIR: installed, legacy, empty or foreign
Var folderTaken     ; 1 when $INSTDIR holds someone else's files and is not the default folder
Var installedVersion ; the version installed there, when there is one
Var relation        ; this version against the installed one: newer, same or older; "" when none
Var wantRunEntry    ; 1 when ZEVIK is to start with Windows
Var hostLock        ; our handle of the host's lock while files change; 0 when not held
Var setupLock       ; our handle of the setup programs' lock (the engine hands it to this process)
Var closedHost      ; 1 once a running host was asked to close
Var hostStarted     ; 1 once this run started ZEVIK
Var failure         ; what the user is told if the current step fails
Var failureHandled  ; 1 once the user was told of a failure and the old version put back in service
Var welcomeText     ; the welcome page's text: what is installed and what comes
Var outcomeReason   ; why the current step fails, as the outcome record names it
Var trying          ; 1 when the new version is tried before the update commits
Var entryFolder     ; the uninstaller's: the folder that the Apps & features entry names, in that form
Var road            ; the engine's process that walks this run's steps (startRoad); 0 when none runs
Var roadEngine      ; the events of its turns: set here when the engine's turn comes,
Var roadSetup       ; set by the engine when this program's turn comes,
Var roadStop        ; set here when this run fails and the engine is to end where it is,
Var roadTrial       ; set here before the swap when it goes on trial
Var roadCode        ; what roadWait came to: "turn", the engine's exit code once it ended, or "error"

; ---- texts ------------------------------------------------------------------------------------------

!define TEXT_OLD_WINDOWS "ZEVIK bu Windows sürümünde çalışamaz: Windows 8.1 ya da daha yeni bir sürüm gerekir. Hiçbir şey kurulmadı."
!define TEXT_SETUP_RUNNING "ZEVIK kurulumu zaten çalışıyor. Önce onun bitmesini bekleyin."
!define TEXT_UN_SETUP_RUNNING "ZEVIK şu anda kuruluyor ya da kaldırılıyor. Önce o işin bitmesini bekleyin."
!define TEXT_FOLDER_TAKEN "Seçilen klasör boş değil ve bir ZEVIK kurulumu da değil. ZEVIK için boş ya da yeni bir klasör seçin."
!define TEXT_LONG_FOLDER "Kurulum klasörünün yolu çok uzun: en fazla ${LONGEST_FOLDER} karakter olabilir, yoksa Windows ZEVIK'in dosyalarını açamaz. Daha kısa bir klasör seçin."
!define TEXT_FOLDER_RULE "Kurulum klasörü geçersiz: tam bir yol olmalı (örneğin C:\ZEVIK), tırnak içermemeli ve bir sürücünün kökü olmamalı."
!define TEXT_BAD_FOLDER "${TEXT_FOLDER_RULE} Hiçbir şey kurulmadı."
!define TEXT_SYSTEM_FOLDER "Kurulum klasörü Windows'un kendi klasörünün içinde; ZEVIK oraya kurulamaz. Başka bir klasör seçin."
!define TEXT_INSTALLED_ELSEWHERE "ZEVIK bu bilgisayarda zaten başka bir klasörde kurulu:"
!define TEXT_INSTALLED_ELSEWHERE_END "ZEVIK'i başka bir klasöre kurmak için önce onu kaldırın. Hiçbir şey değiştirilmedi."
!define TEXT_OLDER "Bu kurulum, yüklü olandan daha eski bir ZEVIK sürümü içeriyor."
!define TEXT_OLDER_QUESTION "Yüklü sürümün yerine bu eski sürüm kurulsun mu?"
!define TEXT_NO_SPACE "Diskte yeterli boş alan yok."
!define TEXT_NOT_WRITTEN "ZEVIK'in yeni sürümü diske yazılamadı."
!define TEXT_BUSY "ZEVIK bir dakika içinde kapanmadı; ZEVIK ya da klasöründen çalışan başka bir program hâlâ açık."
!define TEXT_FILE_HELD "ZEVIK'in dosyalarından birini başka bir program (çoğu zaman bir virüs tarayıcısı) kullanıyor ve bırakmadı."
!define TEXT_DAMAGED "ZEVIK kurulumunun kendi kayıtları bozuk: hangi dosyaların ZEVIK'in olduğu okunamıyor."
!define TEXT_NOT_WRITABLE "ZEVIK'in klasörüne yazılamıyor: disk yazmaya kapalı ya da bu klasöre yazma izni yok."
!define TEXT_NOTHING_CHANGED "Hiçbir şey değiştirilmedi."
!define TEXT_NOTHING_INSTALLED "Hiçbir şey kurulmadı."
!define TEXT_MIXED "ZEVIK'in dosyalarının bir kısmı yerine konamadı. Kurulumu yeniden çalıştırın; yarım kalan iş o zaman tamamlanır."
!define TEXT_OLD_KEPT "Yüklü ZEVIK sürümü olduğu gibi duruyor ve açılabilir."
!define TEXT_UPDATE_FAILED "ZEVIK güncellenemedi."
!define TEXT_HELD "ZEVIK ${VERSION} bu bilgisayarda denendi, düzgün çalışmadığı için geri alındı ve yeniden kurulmaz. Yüklü sürüm olduğu gibi duruyor; daha yeni bir sürüm çıktığında o kurulabilir."
!define TEXT_UPDATE_REOPENED "Yüklü sürüm yeniden açıldı; sipariş almaya devam edebilirsiniz."
!define TEXT_UPDATE_NOT_REOPENED "Yüklü sürüm açılamadı; ZEVIK'i Başlat menüsünden açın."
!define TEXT_UPDATING_TITLE "ZEVIK güncelleniyor"
!define TEXT_UPDATING_INFO "Yeni sürüm kuruluyor; ZEVIK birazdan kendiliğinden açılacak."
!define TEXT_STEP_WRITING "Yeni sürüm yazılıyor…"
!define TEXT_STEP_CLOSING "ZEVIK kapatılıyor; açık siparişlerin kaydedilmesi bekleniyor…"
!define TEXT_STEP_REPLACING "Yeni sürüm yerleştiriliyor…"
!define TEXT_STEP_TRYING "Yeni sürüm açıldı; düzgün çalıştığı denetleniyor…"
!define TEXT_STEP_DONE "ZEVIK kuruldu."
!define TEXT_STEP_FAILED "Kurulum yapılamadı."
!define TEXT_STEP_REMOVING "ZEVIK'in dosyaları kaldırılıyor…"
!define TEXT_STEP_REMOVED "ZEVIK kaldırıldı."
!define TEXT_STEP_NOT_REMOVED "Kaldırma yapılamadı."
!define TEXT_UN_NOTHING_REMOVED "Hiçbir şey kaldırılmadı."
!define TEXT_UN_FAILED "ZEVIK'in dosyaları kaldırılamadı."
!define TEXT_UN_DAMAGED "ZEVIK'in yarım kalmış bir güncellemesinin kaydı okunamıyor; hangi dosyaların ZEVIK'in olduğu bilinmeden hiçbir şey kaldırılmadı. ZEVIK'in tam kurulum programını çalıştırın: dosyaları onarır; sonra ZEVIK kaldırılabilir."
!define TEXT_UN_NOT_OURS "Bu kaldırma programı, bu bilgisayardaki ZEVIK kurulumunun klasöründe değil. Hiçbir şey kaldırılmadı."
!define TEXT_UN_REOPENED "ZEVIK yeniden açıldı."
; Only a patch meets it: a full setup program repairs what it stands for.
!define TEXT_JOURNAL_DAMAGED "ZEVIK'in yarım kalmış bir güncellemesinin kaydı okunamıyor; bu güncelleme onu onaramaz. ZEVIK'in tam kurulum programını çalıştırın: dosyaları onarır."
!ifdef PATCH
!define TEXT_PATCH_NO_BASE "Bu güncelleme yalnızca ZEVIK ${PATCH} kurulu bir bilgisayar içindir ve bu kurulumun dosyaları onunla uyuşmuyor. ZEVIK'in tam kurulumunu çalıştırın."
!endif

; Shows what the run is doing above the progress bar; nothing else is printed there (no file names).
!macro STEP TEXT
  SetDetailsPrint textonly
  DetailPrint "${TEXT}"
  SetDetailsPrint none
!macroend

; ---- pages ------------------------------------------------------------------------------------------

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE skipInUpdateMode
!define MUI_PAGE_CUSTOMFUNCTION_SHOW showWelcome
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE leaveWelcome
!define MUI_WELCOMEPAGE_TEXT "$welcomeText"
!insertmacro MUI_PAGE_WELCOME

!define MUI_PAGE_CUSTOMFUNCTION_PRE skipFolderWhenKnown
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE checkChosenFolder
!define MUI_PAGE_HEADER_TEXT "Kurulum klasörü"
!define MUI_PAGE_HEADER_SUBTEXT "ZEVIK'in kurulacağı klasörü seçin."
!define MUI_DIRECTORYPAGE_TEXT_TOP "ZEVIK aşağıdaki klasöre kurulacak. Başka bir klasöre kurmak için Gözat düğmesine basıp başka bir klasör seçin. Kurmak için Kur düğmesine basın."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Kurulum klasörü"
!insertmacro MUI_PAGE_DIRECTORY

!define MUI_PAGE_CUSTOMFUNCTION_SHOW showProgressWindow
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE endOfProgress
!define MUI_PAGE_HEADER_TEXT "Kuruluyor"
!define MUI_PAGE_HEADER_SUBTEXT "Lütfen ZEVIK kurulurken bekleyin."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Kurulum tamamlandı"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "ZEVIK kuruldu."
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Kurulum yapılamadı"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "Hiçbir şey değiştirilmedi."
!insertmacro MUI_PAGE_INSTFILES

!define MUI_PAGE_CUSTOMFUNCTION_PRE skipInUpdateMode
!define MUI_PAGE_CUSTOMFUNCTION_SHOW showFinishChoices
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE applyFinishChoices
!define MUI_FINISHPAGE_TITLE "ZEVIK kuruldu"
!define MUI_FINISHPAGE_TEXT "ZEVIK ${VERSION} bu bilgisayara kuruldu. Başlat menüsünden ya da bildirim alanındaki simgesinden açabilirsiniz.$\r$\n$\r$\nSihirbazı kapatmak için Bitir düğmesine basın."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "ZEVIK'i şimdi başlat"
!define MUI_FINISHPAGE_RUN_FUNCTION startNowChosen
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "ZEVIK'i Windows açılınca başlat"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION keepRunChoice
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_HEADER_TEXT "ZEVIK'i kaldır"
!define MUI_PAGE_HEADER_SUBTEXT "ZEVIK bu bilgisayardan kaldırılacak."
!define MUI_UNCONFIRMPAGE_TEXT_TOP "ZEVIK programı aşağıdaki klasörden kaldırılacak. Siparişleriniz ve ZEVIK'in verileri silinmez; bu klasöre sizin koyduğunuz dosyalar da yerinde kalır. ZEVIK çalışıyorsa önce düzgünce kapatılır. Kaldırmak için Kaldır düğmesine basın."
!define MUI_UNCONFIRMPAGE_TEXT_LOCATION "Kaldırılacak klasör:"
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_PAGE_HEADER_TEXT "Kaldırılıyor"
!define MUI_PAGE_HEADER_SUBTEXT "Lütfen ZEVIK kaldırılırken bekleyin."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Kaldırma tamamlandı"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "ZEVIK kaldırıldı; siparişleriniz ve verileriniz yerinde duruyor."
!undef MUI_INSTFILESPAGE_ABORTHEADER_TEXT ; the installer's page leaves these defined
!undef MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Kaldırma yapılamadı"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "ZEVIK olduğu gibi duruyor."
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Turkish"

; Where NSIS's Turkish says "dizin" ZEVIK says "klasör".
LangString ^DirSubCaption ${LANG_TURKISH} ": Kurulum klasörü"
LangString ^DirBrowseText ${LANG_TURKISH} "ZEVIK'in kurulacağı klasörü seçin:"
LangString ^UninstallingText ${LANG_TURKISH} "ZEVIK aşağıdaki klasörden kaldırılacak. $_CLICK"

; ---- steps shared by the setup program and the uninstaller ------------------------------------------

; A line "KEY=VALUE" of one of the engine's answers (in $1) into VAR when it is KEY's; uses $2 and $3.
!macro PLAN_KEY KEY VAR
  StrLen $2 "${KEY}="
  StrCpy $3 $1 $2
  ${If} $3 == "${KEY}="
    StrCpy ${VAR} $1 "" $2
  ${EndIf}
!macroend

; The host's lock, held while files change so that a start of ZEVIK.exe runs neither the old version nor
; a half-written one (it finds the lock taken and no window to hand over to, and ends), is the engine's to
; take: it hands this program a handle of it (an update's plan, the close), and this program lets go.
!macro HOLD_HOST_LOCK UN
Function ${UN}releaseHostLock
  ${If} $hostLock != 0
    System::Call 'kernel32::CloseHandle(p $hostLock)'
    StrCpy $hostLock 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro HOLD_HOST_LOCK ""
!insertmacro HOLD_HOST_LOCK "un."

; The engine goes into the plug-ins folder, outside the install folder it works on.
!macro UNPACK_ENGINE UN
Function ${UN}unpackEngine
  SetOutPath "$PLUGINSDIR"
  File "/oname=$PLUGINSDIR\setupengine.exe" "${ENGINE}"
FunctionEnd

; Starts the engine with the arguments on the stack's top and leaves its process's handle there, 0 when
; it could not start; the caller closes it.
Function ${UN}startEngine
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call 'kernel32::GlobalAlloc(i ${GPTR}, p ${STARTUPINFO_BYTES}) p .r1'
  System::Call 'kernel32::GlobalAlloc(i ${GPTR}, p ${PROCESS_INFORMATION_BYTES}) p .r2'
  StrCpy $3 0
  ${If} $1 P<> 0
  ${AndIf} $2 P<> 0
    System::Call '*$1(i ${STARTUPINFO_BYTES})'
    Delete "${REASON_FILE}"
    System::Call 'kernel32::CreateProcessW(p 0, w `"$PLUGINSDIR\setupengine.exe" --reason "${REASON_FILE}" $0`, p 0, p 0, i 0, i 0, p 0, p 0, p r1, p r2) i .r3'
  ${EndIf}
  StrCpy $0 0
  ${If} $3 <> 0
    System::Call '*$2(p .r0, p .r4)'
    System::Call 'kernel32::CloseHandle(p r4)'
  ${EndIf}
  ${If} $1 P<> 0
    System::Call 'kernel32::GlobalFree(p r1)'
  ${EndIf}
  ${If} $2 P<> 0
    System::Call 'kernel32::GlobalFree(p r2)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Runs the engine with the arguments on the stack's top and leaves its exit code there, "error" when it
; could not start. ExecWait looks for a program's end only every tenth of a second, and an update runs a
; step after another while the shop waits for its panel.
Function ${UN}runEngine
  Call ${UN}startEngine
  Exch $0
  ${If} $0 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r0, i ${INFINITE})'
    Push $0
    System::Call 'kernel32::GetExitCodeProcess(p r0, *i .r0)'
    Exch $0
    System::Call 'kernel32::CloseHandle(p r0)'
    Pop $0
  ${Else}
    StrCpy $0 "error"
  ${EndIf}
  Exch $0
FunctionEnd

; Why the engine's last step failed, when it told (runEngine asks it to): $failure and $outcomeReason
; for that cause; as the step set them otherwise.
Function ${UN}takeEngineReason
  Push $0
  Push $1
  StrCpy $1 ""
  ClearErrors
  FileOpen $0 "${REASON_FILE}" r
  ${IfNot} ${Errors}
    FileRead $0 $1
    FileClose $0
  ${EndIf}
  ${If} $1 == "busy"
    StrCpy $failure "${TEXT_BUSY}"
  ${ElseIf} $1 == "file-held"
    StrCpy $failure "${TEXT_FILE_HELD}"
  ${ElseIf} $1 == "damaged"
    StrCpy $failure "${TEXT_DAMAGED}"
  ${ElseIf} $1 == "no-space"
    StrCpy $failure "${TEXT_NO_SPACE}"
  ${ElseIf} $1 == "not-writable"
    StrCpy $failure "${TEXT_NOT_WRITABLE}"
  ${Else}
    StrCpy $1 ""
  ${EndIf}
  ${If} $1 != ""
    StrCpy $outcomeReason $1
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Runs one step of the engine on $INSTDIR; its exit code on the stack.
Function ${UN}engineStep
  Exch $0
  Push '$0 "$INSTDIR"'
  Call ${UN}runEngine
  Pop $0
  Exch $0
FunctionEnd


; The engine asks a running host to close the way Windows does (close-host): it sends its service the
; shutdown command and waits for it under its own deadline. The engine holds the host's lock for this
; program first (handed over, so that a start of ZEVIK.exe from then on runs nothing), then waits until
; nothing runs from the install folder and every file of the installation can be moved. Nothing is ever
; ended by force. 1 on the stack when free; $0 to $6 are its own.
Function ${UN}freeInstallFolder
  System::Call 'kernel32::GetCurrentProcessId() i .r1'
  Delete "$PLUGINSDIR\closed.txt"
  Push 'close-host "$INSTDIR" ${FREE_MS} "$PLUGINSDIR\closed.txt" $1'
  Call ${UN}runEngine
  Pop $6 ; the engine's exit code
  Call ${UN}takeHostClose
  ${If} $6 == 0
    Push 1
  ${Else}
    Call ${UN}takeEngineReason
    Push 0
  ${EndIf}
FunctionEnd

; What the engine's close answered (closed.txt): the host's lock, handed to this program, into $hostLock,
; and whether a host was asked to close. One handle of the lock is enough: a run that holds one already
; lets the new one go.
Function ${UN}takeHostClose
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $4 0 ; the lock's handle
  StrCpy $5 0 ; 1 when a host was asked to close
  ClearErrors
  FileOpen $0 "$PLUGINSDIR\closed.txt" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileReadUTF16LE $0 $1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      StrCpy $1 $1 -1 ; the line end
      !insertmacro PLAN_KEY "lock" $4
      !insertmacro PLAN_KEY "closed" $5
    ${Loop}
    FileClose $0
  ${EndIf}
  Delete "$PLUGINSDIR\closed.txt" ; read once: its handle is this program's now
  ${If} $5 = 1
    StrCpy $closedHost 1
  ${EndIf}
  ${If} $hostLock == 0
    StrCpy $hostLock $4
  ${ElseIf} $4 != 0
  ${AndIf} $4 != $hostLock
    System::Call 'kernel32::CloseHandle(p $4)'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd


; The engine starts the host as the first instance, in the install folder: after the lock of a host that
; closed for this run is let go of, and never while a host runs. Not twice in one run.
Function ${UN}startInstalledHost
  Call ${UN}releaseHostLock
  ${If} $hostStarted = 1
    Return
  ${EndIf}
  ${If} $closedHost = 1
    Push 'start-host "$INSTDIR" --closed'
  ${Else}
    Push 'start-host "$INSTDIR"'
  ${EndIf}
  Call ${UN}runEngine
  Pop $0
  ${If} $0 == 0
    StrCpy $hostStarted 1
  ${EndIf}
FunctionEnd
!macroend
!insertmacro UNPACK_ENGINE ""
!insertmacro UNPACK_ENGINE "un."

; The engine's decision on the folder in $INSTDIR (choose), by the rules that /D= is held to: $INSTDIR
; in its one form (full, no "." or ".." steps, no trailing backslash, long names), $found, $installedVersion
; and $folderTaken, and on the stack the key of the text that refuses it ("" when accepted); $0 is its
; own. The answer comes through a file, in UTF-16, so that no code page changes a letter of it. "\."
; after the folder keeps a trailing backslash of the folder from quoting the quote that follows it.
Function chooseFolder
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Delete "$PLUGINSDIR\chosen.txt"
  Push 'choose "$INSTDIR\." ${LONGEST_FOLDER} "$PLUGINSDIR\chosen.txt"'
  Call runEngine
  Pop $0
  StrCpy $4 "bad-folder" ; the text, when the engine could not answer
  StrCpy $5 ""           ; the folder
  StrCpy $found "foreign"
  StrCpy $installedVersion ""
  ClearErrors
  FileOpen $0 "$PLUGINSDIR\chosen.txt" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileReadUTF16LE $0 $1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      StrCpy $1 $1 -1 ; the line end
      !insertmacro PLAN_KEY "folder" $5
      !insertmacro PLAN_KEY "found" $found
      !insertmacro PLAN_KEY "installed" $installedVersion
      !insertmacro PLAN_KEY "say" $4
    ${Loop}
    FileClose $0
  ${EndIf}
  ${If} $5 != ""
    StrCpy $INSTDIR $5
  ${EndIf}
  StrCpy $folderTaken 0
  ${If} $4 == "folder-taken"
    StrCpy $folderTaken 1
  ${EndIf}
  StrCpy $0 $4
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Push $0
FunctionEnd

; Writes what this run came to where the service reads it at its next start (docs/service-contract.md):
; the result on the stack's top, its reason below it.
Function writeOutcome
  Exch $0
  Exch
  Exch $1
  Push 'outcome "${VERSION}" "$0" "$1"'
  Call runEngine
  Pop $0
  Pop $1
  Pop $0
FunctionEnd

!macro OUTCOME RESULT REASON
  Push "${REASON}"
  Push "${RESULT}"
  Call writeOutcome
!macroend

; ---- the road: one engine process for the steps of a run ------------------------------------------------

; Every process start costs the shop its time under Wine, so one engine process walks the run's steps
; (recover, reuse, seal, wait, swap, trial) and this program takes its turns between them: the File
; commands, the uninstaller, the host's close, the trial's choice, the entries. It is the process that
; answered the plan at this program's start (startRoad "plan"), unless a page may have chosen another
; folder since (startRoad "road"). The engine waits on this process too, and ends where it is when this
; program ends. $roadCode is "turn" at each turn; a step that fails ends the engine with that step's own
; exit code.
!ifdef PATCH
  !define ROAD_KIND " --patch"
!else
  !define ROAD_KIND ""
!endif
Function startRoad
  Exch $5
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $road 0
  System::Call 'kernel32::GetCurrentProcessId() i .r0'
  StrCpy $4 "Local\ZEVIK-road-$0"
  ${If} $5 == "plan"
    StrCpy $1 ""
    ${If} ${Silent}
      StrCpy $1 " --silent"
    ${EndIf}
!ifdef PATCH
    StrCpy $1 "$1 --patch"
!endif
    StrCpy $5 'plan "${VERSION}" "$PLUGINSDIR\question.txt" "$PLUGINSDIR\plan.txt" $0 ${LONGEST_FOLDER}$1 --road "$4" ${FREE_MS} "$PLUGINSDIR\closed.txt"'
  ${Else}
    StrCpy $5 'road "$INSTDIR" $0 "$4" ${FREE_MS} "$PLUGINSDIR\closed.txt"${ROAD_KIND}'
  ${EndIf}
  System::Call 'kernel32::CreateEventW(p 0, i 0, i 0, w "$4-engine") p .s'
  Pop $roadEngine
  System::Call 'kernel32::CreateEventW(p 0, i 0, i 0, w "$4-setup") p .s'
  Pop $roadSetup
  System::Call 'kernel32::CreateEventW(p 0, i 1, i 0, w "$4-stop") p .s'
  Pop $roadStop
  System::Call 'kernel32::CreateEventW(p 0, i 1, i 0, w "$4-trial") p .s'
  Pop $roadTrial
  ${If} $roadEngine P<> 0
  ${AndIf} $roadSetup P<> 0
  ${AndIf} $roadStop P<> 0
  ${AndIf} $roadTrial P<> 0
    Push $5
    Call startEngine
    Pop $road
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $5
FunctionEnd

; The engine's process has ended: its handle and the events go.
Function closeRoad
  ${If} $road P<> 0
    System::Call 'kernel32::CloseHandle(p $road)'
    StrCpy $road 0
  ${EndIf}
  ${If} $roadEngine P<> 0
    System::Call 'kernel32::CloseHandle(p $roadEngine)'
    StrCpy $roadEngine 0
  ${EndIf}
  ${If} $roadSetup P<> 0
    System::Call 'kernel32::CloseHandle(p $roadSetup)'
    StrCpy $roadSetup 0
  ${EndIf}
  ${If} $roadStop P<> 0
    System::Call 'kernel32::CloseHandle(p $roadStop)'
    StrCpy $roadStop 0
  ${EndIf}
  ${If} $roadTrial P<> 0
    System::Call 'kernel32::CloseHandle(p $roadTrial)'
    StrCpy $roadTrial 0
  ${EndIf}
FunctionEnd

; Waits for this program's next turn or the engine's end: $roadCode.
Function roadWait
  Push $0
  Push $1
  StrCpy $roadCode "error"
  ${If} $road P<> 0
    System::Call '*(p $roadSetup, p $road) p .r0'
    StrCpy $1 -1
    ${If} $0 P<> 0
      System::Call 'kernel32::WaitForMultipleObjects(i 2, p r0, i 0, i ${INFINITE}) i .r1'
      System::Free $0
    ${EndIf}
    ${If} $1 = 0
      StrCpy $roadCode "turn"
    ${ElseIf} $1 = 1
      System::Call 'kernel32::GetExitCodeProcess(p $road, *i .r1)'
      StrCpy $roadCode $1
      Call closeRoad
    ${Else}
      Call roadStop
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; The engine's turn, and then this program's next one.
Function roadGo
  ${If} $road P<> 0
    System::Call 'kernel32::SetEvent(p $roadEngine)'
  ${EndIf}
  Call roadWait
FunctionEnd

; This run failed on a turn of its own: the engine ends where it is, and the run clears up as before.
Function roadStop
  ${If} $road P<> 0
    System::Call 'kernel32::SetEvent(p $roadStop)'
    System::Call 'kernel32::WaitForSingleObject(p $road, i ${INFINITE})'
  ${EndIf}
  Call closeRoad
FunctionEnd

; ---- start and choices ------------------------------------------------------------------------------

Function .onInit
  Call checkWindows
  InitPluginsDir
  StrCpy $failureHandled 0
  StrCpy $hostLock 0
  StrCpy $setupLock 0
  StrCpy $closedHost 0
  StrCpy $hostStarted 0
  StrCpy $updateMode 0
  StrCpy $relation ""
  StrCpy $trying 0
  StrCpy $road 0
  StrCpy $roadEngine 0
  StrCpy $roadSetup 0
  StrCpy $roadStop 0
  StrCpy $roadTrial 0
  StrCpy $wantRunEntry 1
  Call unpackEngine ; from here on the working folder is the plug-ins folder, not the install folder
  Call planRun
  Call composeWelcome
FunctionEnd

; The Node.js runtime that ZEVIK carries refuses to start on Windows before 8.1: installed there,
; ZEVIK would only ever report that it ended unexpectedly. Told before anything is written.
Function checkWindows
  ${IfNot} ${AtLeastWin8.1}
    MessageBox MB_ICONSTOP|MB_OK "${TEXT_OLD_WINDOWS}" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; The engine decides what this run is to do (plan): update or not (started from the updates folder), the
; setup programs' lock, which it hands to this process (an update waits there for a trial's lock), the
; folder (the installation's, or the one of /D= checked, or the default), the version road with its
; refusals and outcomes, and the Run value's default. This script only applies the answer. The question
; goes through a file in UTF-16, like the answer, so that no code page changes a letter of either.
; The process that answers is the road's too: the answer is there at its first turn (or at its end, when
; the run ends now), and it walks the road of a run that goes on in the plan's folder.
Function planRun
  System::Call 'kernel32::GetCommandLineW() t .r1'
  FileOpen $0 "$PLUGINSDIR\question.txt" w
  FileWriteUTF16LE $0 "$EXEDIR$\n$1"
  FileClose $0
  Delete "$PLUGINSDIR\plan.txt"
  Push "plan"
  Call startRoad
  Call roadWait
  StrCpy $4 "unplanned" ; the text to show
  StrCpy $5 2           ; the exit code when the run ends now; "" when it goes on
  StrCpy $6 0           ; 1: start the installed host before the end
  ClearErrors
  FileOpen $0 "$PLUGINSDIR\plan.txt" r
  ${IfNot} ${Errors}
    StrCpy $4 ""
    StrCpy $5 ""
    ${Do}
      ClearErrors
      FileReadUTF16LE $0 $1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      StrCpy $1 $1 -1 ; the line end
      !insertmacro PLAN_KEY "update" $updateMode
      !insertmacro PLAN_KEY "lock" $setupLock
      !insertmacro PLAN_KEY "host-lock" $hostLock
      !insertmacro PLAN_KEY "folder" $INSTDIR
      !insertmacro PLAN_KEY "found" $found
      !insertmacro PLAN_KEY "taken" $folderTaken
      !insertmacro PLAN_KEY "installed" $installedVersion
      !insertmacro PLAN_KEY "relation" $relation
      !insertmacro PLAN_KEY "run-entry" $wantRunEntry
      !insertmacro PLAN_KEY "start-host" $6
      !insertmacro PLAN_KEY "say" $4
      !insertmacro PLAN_KEY "exit" $5
    ${Loop}
    FileClose $0
  ${EndIf}
  ; The road goes on in the plan's folder only where no page may choose another: an update, a run
  ; without pages. Otherwise the Section starts a road of its own on the folder chosen.
  ${If} $updateMode <> 1
  ${AndIfNot} ${Silent}
    Call roadStop
  ${EndIf}
  ${If} $6 = 1
    Call startInstalledHost
  ${EndIf}
  ${If} $4 == "setup-running"
    MessageBox MB_ICONEXCLAMATION|MB_OK "${TEXT_SETUP_RUNNING}" /SD IDOK
  ${ElseIf} $4 == "held"
    MessageBox MB_ICONEXCLAMATION|MB_OK "${TEXT_HELD}" /SD IDOK
  ${ElseIf} $4 != ""
    ${If} $4 == "bad-folder"
      StrCpy $0 "${TEXT_BAD_FOLDER}"
    ${ElseIf} $4 == "system-folder"
      StrCpy $0 "${TEXT_SYSTEM_FOLDER} ${TEXT_NOTHING_INSTALLED}"
    ${ElseIf} $4 == "long-folder"
      StrCpy $0 "${TEXT_LONG_FOLDER} ${TEXT_NOTHING_INSTALLED}"
    ${ElseIf} $4 == "installed-elsewhere"
      StrCpy $0 "${TEXT_INSTALLED_ELSEWHERE}$\r$\n$INSTDIR$\r$\n$\r$\n${TEXT_INSTALLED_ELSEWHERE_END}"
!ifdef PATCH
    ${ElseIf} $4 == "patch-no-base"
      StrCpy $0 "${TEXT_PATCH_NO_BASE}"
!endif
    ${Else} ; the engine could not answer
      StrCpy $0 "${TEXT_STEP_FAILED} ${TEXT_NOTHING_INSTALLED}"
    ${EndIf}
    MessageBox MB_ICONSTOP|MB_OK "$0" /SD IDOK
  ${EndIf}
  ${If} $5 != ""
    SetErrorLevel $5
    Quit
  ${EndIf}
FunctionEnd

; What the welcome page says: what is installed, what comes, and what the button does.
Function composeWelcome
  StrCpy $0 "ZEVIK şu anda çalışıyorsa kurulum onu önce düzgünce kapatır; alınmış siparişler kaybolmaz."
  ${If} $relation == "newer"
    StrCpy $welcomeText "Bu bilgisayarda ZEVIK $installedVersion kurulu. Bu sihirbaz onu ZEVIK ${VERSION} sürümüne günceller; siparişleriniz ve verileriniz yerinde kalır.$\r$\n$\r$\n$0 Güncelleme bitince ZEVIK yeniden açılır.$\r$\n$\r$\nGüncellemek için Güncelle düğmesine basın."
  ${ElseIf} $relation == "same"
    StrCpy $welcomeText "Bu bilgisayarda ZEVIK ${VERSION} zaten kurulu. Bu sihirbaz onu yeniden kurar: eksik ya da değişmiş dosyaları yenilenir; siparişleriniz ve verileriniz yerinde kalır.$\r$\n$\r$\n$0 Kurulum bitince ZEVIK yeniden açılır.$\r$\n$\r$\nYeniden kurmak için Yeniden kur düğmesine basın."
  ${ElseIf} $relation == "older"
    StrCpy $welcomeText "Bu bilgisayarda ZEVIK $installedVersion kurulu. Bu sihirbazdaki ZEVIK ${VERSION} daha eski bir sürüm.$\r$\n$\r$\n$0$\r$\n$\r$\nEski sürümü kurmak için Eski sürümü kur düğmesine basın; kurulumdan önce bir kez daha sorulur."
  ${Else}
    StrCpy $welcomeText "Bu sihirbaz ZEVIK ${VERSION} sürümünü bu bilgisayara, yalnızca sizin Windows hesabınız için kurar; yönetici izni gerekmez.$\r$\n$\r$\n$0$\r$\n$\r$\nDevam etmek için İleri düğmesine basın."
  ${EndIf}
FunctionEnd

Function skipInUpdateMode
  ${If} $updateMode = 1
    Abort
  ${EndIf}
FunctionEnd

; The welcome page says what is installed and what comes, and its button says what happens next.
Function showWelcome
  ${If} $relation == ""
    Return
  ${EndIf}
  GetDlgItem $0 $HWNDPARENT 1
  ${If} $relation == "newer"
    SendMessage $0 ${WM_SETTEXT} 0 "STR:&Güncelle"
  ${ElseIf} $relation == "same"
    SendMessage $0 ${WM_SETTEXT} 0 "STR:&Yeniden kur"
  ${Else}
    SendMessage $0 ${WM_SETTEXT} 0 "STR:&Eski sürümü kur"
  ${EndIf}
FunctionEnd

Function leaveWelcome
  ${If} $relation == "older"
    MessageBox MB_ICONEXCLAMATION|MB_YESNO|MB_DEFBUTTON2 "${TEXT_OLDER}$\r$\n$\r$\nYüklü sürüm: $installedVersion$\r$\nBu kurulumdaki sürüm: ${VERSION}$\r$\n$\r$\n${TEXT_OLDER_QUESTION}" IDYES +2
    Abort
  ${EndIf}
FunctionEnd

; An existing installation is updated where it is; the folder is asked for only the first time.
Function skipFolderWhenKnown
  ${If} $updateMode = 1
  ${OrIf} $relation != ""
    Abort
  ${EndIf}
FunctionEnd

; Nothing of a folder's other files is ever moved or removed, but a folder chosen by hand must still
; be empty or ZEVIK's own, so that ZEVIK does not end up among someone else's files. The default
; folder may hold what the user kept there after an uninstall.
Function checkChosenFolder
  Call chooseFolder
  Pop $0
  ${If} $0 == "system-folder"
    MessageBox MB_ICONEXCLAMATION|MB_OK "${TEXT_SYSTEM_FOLDER}" /SD IDOK
  ${ElseIf} $0 == "long-folder"
    MessageBox MB_ICONEXCLAMATION|MB_OK "${TEXT_LONG_FOLDER}" /SD IDOK
  ${ElseIf} $0 == "folder-taken"
    MessageBox MB_ICONEXCLAMATION|MB_OK "${TEXT_FOLDER_TAKEN}" /SD IDOK
  ${ElseIf} $0 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "${TEXT_FOLDER_RULE}" /SD IDOK
  ${EndIf}
  ${If} $0 != ""
    Abort
  ${EndIf}
FunctionEnd

; The update needs no window of its own but a small one that says what is happening.
Function showProgressWindow
  ${If} $updateMode <> 1
    Return
  ${EndIf}
  SendMessage $HWNDPARENT ${WM_SETTEXT} 0 "STR:${TEXT_UPDATING_TITLE}"
  GetDlgItem $0 $HWNDPARENT 1037
  SendMessage $0 ${WM_SETTEXT} 0 "STR:${TEXT_UPDATING_TITLE}"
  GetDlgItem $0 $HWNDPARENT 1038
  SendMessage $0 ${WM_SETTEXT} 0 "STR:${TEXT_UPDATING_INFO}"
  ${ForEach} $1 1 3 + 1 ; the buttons: nothing to answer
    GetDlgItem $0 $HWNDPARENT $1
    ShowWindow $0 ${SW_HIDE}
  ${Next}
  ; Only the header and the progress bar stay visible.
  System::Call '*(i, i, i, i) p .r2'
  System::Call 'user32::GetWindowRect(p $HWNDPARENT, p r2)'
  System::Call '*$2(i .r3, i .r4, i .r5, i .r6)'
  System::Free $2
  FindWindow $0 "#32770" "" $HWNDPARENT
  GetDlgItem $1 $0 1004 ; the progress bar of the page
  System::Call '*(i, i, i, i) p .r2'
  System::Call 'user32::GetWindowRect(p r1, p r2)'
  System::Call '*$2(i, i, i, i .r7)'
  System::Free $2
  IntOp $7 $7 - $4
  IntOp $7 $7 + 24 ; the new height, down to below the progress bar
  IntOp $8 $6 - $4
  IntOp $8 $8 - $7
  IntOp $8 $8 / 2
  IntOp $4 $4 + $8 ; as high on the screen as the wizard's middle was
  IntOp $5 $5 - $3
  System::Call 'user32::SetWindowPos(p $HWNDPARENT, p 0, i r3, i r4, i r5, i r7, i 0x14)' ; no z-order or focus change
FunctionEnd

; A ZEVIK that this run closed is running again already: the page has nothing to start.
Function showFinishChoices
  ${If} $wantRunEntry = 0
    SendMessage $mui.FinishPage.ShowReadme ${BM_SETCHECK} ${BST_UNCHECKED} 0
  ${EndIf}
  ${If} $hostStarted = 1
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

; The finish page's second box decides the Run entry; the first starts ZEVIK (startNowChosen).
Function applyFinishChoices
  SendMessage $mui.FinishPage.ShowReadme ${BM_GETCHECK} 0 0 $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $wantRunEntry 1
    ; Task Manager and Settings turn a Run entry off with a mark of their own; the tick is the user's
    ; word that ZEVIK starts with Windows, so the mark goes too.
    DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT}"
  ${Else}
    StrCpy $wantRunEntry 0
  ${EndIf}
  Call writeRunEntry
FunctionEnd

Function startNowChosen
  Call startInstalledHost
FunctionEnd

Function keepRunChoice ; applied already by applyFinishChoices
FunctionEnd

; ---- the installation -------------------------------------------------------------------------------

Section "ZEVIK" install
  AddSize ${PAYLOAD_KB}
  SetDetailsPrint none
  Call checkInstallFolder
  Call checkFreeSpace
  Call clearInterruptedRun
  Call writeNewVersion
  Call checkNewVersion
  Call closeOldVersion
  Call chooseTrial
  Call swapVersions
  Call writeShortcut
  Call writeRunEntry
  Call writeAppsEntry
  Call releaseHostLock
  ; The engine writes the outcome as part of the swap's commit, or of the trial's.
  ${If} $trying = 1
    Call tryNewVersion
  ${EndIf}
  !insertmacro STEP "${TEXT_STEP_DONE}"
  ; A ZEVIK that this run closed takes orders again as soon as its files are in place, not only once the
  ; finish page is answered.
  ${If} $closedHost = 1
    Call startInstalledHost
  ${EndIf}
SectionEnd

; The folder may come from the registry or the command line too: the same rule as on the folder page.
; Without pages (an update run or /S) the start inspected this very folder a moment ago; a wizard may
; have waited on its pages for long.
Function checkInstallFolder
  StrCpy $failure "${TEXT_FOLDER_TAKEN}"
  StrCpy $outcomeReason "folder-taken"
  ${If} $updateMode <> 1
  ${AndIfNot} ${Silent}
    Call chooseFolder
    Pop $0
  ${EndIf}
  ${If} $folderTaken = 1
    Abort
  ${EndIf}
FunctionEnd

Function checkFreeSpace
  StrCpy $failure "${TEXT_NO_SPACE}"
  StrCpy $outcomeReason "no-space"
  ${GetRoot} "$INSTDIR" $0
  ClearErrors
  ${DriveSpace} "$0\" "/D=F /S=M" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 < ${NEEDED_MB}
    Abort
  ${EndIf}
FunctionEnd

; A run that was cut short left its work folder behind. The engine puts back a swap that had begun, so
; the folder holds one whole version again, and clears the rest. A host started meanwhile may run the
; version found there, so it is closed first like any other.
Function clearInterruptedRun
  StrCpy $failure "${TEXT_BUSY}"
  StrCpy $outcomeReason "busy"
  ${If} $road P= 0
    Push "road"
    Call startRoad
    StrCpy $roadCode "" ; its first turn is to come
  ${Else}
    StrCpy $roadCode "turn" ; the plan's engine: its first turn brought the answer
  ${EndIf}
  ${If} ${FileExists} "${WORK}\journal"
    Call freeInstallFolder
    Pop $0
    ${If} $0 = 0
      Abort
    ${EndIf}
  ${EndIf}
  ; The road's first step clears what an earlier run left. A journal that does not read cannot be put
  ; back: the full setup program clears it with the work folder and writes its whole version over the
  ; files; a patch, which takes the rest from them, cannot (5).
  ${If} $roadCode == ""
    Call roadWait ; the engine has started
  ${EndIf}
  ${If} $roadCode == "turn"
    Call roadGo
  ${EndIf}
  ${If} $roadCode == "turn"
    Return
  ${EndIf}
  StrCpy $0 $roadCode
  ${If} $0 == "error"
    Abort
  ${EndIf}
  ${If} $0 <> 0
    Call takeEngineReason
  ${EndIf}
  ${If} $0 = 3
    StrCpy $failure "${TEXT_MIXED}"
    StrCpy $outcomeReason "mixed"
  ${ElseIf} $0 = 5
    StrCpy $failure "${TEXT_JOURNAL_DAMAGED}"
    StrCpy $outcomeReason "damaged"
  ${EndIf}
  Abort
FunctionEnd

; The new version goes into the work folder while the old one still runs: a full disk or a refused
; file stops the run here, before anything of the old version was touched. What the installation holds
; already, checked by size and SHA-256, is linked in rather than written again.
Function writeNewVersion
  StrCpy $failure "${TEXT_NOT_WRITTEN}"
  StrCpy $outcomeReason "not-written"
  !insertmacro STEP "${TEXT_STEP_WRITING}"
  CreateDirectory "${WORK}\new"
  SetFileAttributes "${WORK}" HIDDEN
  ; NSIS asks Retry or Cancel when it cannot write a file: a folder that refuses files fails here instead,
  ; through this run's own failure road.
  ClearErrors
  FileOpen $0 "${WORK}\new\probe" w
  ${If} ${Errors}
    Abort
  ${EndIf}
  FileClose $0
  Delete "${WORK}\new\probe"
  File "/oname=${WORK}\new\${MANIFEST_NAME}" "${PACKAGE_MANIFEST}"
!ifdef PATCH
  !insertmacro PAYLOAD_FILES
  Call roadGo ; the engine's reuse
  ${If} $roadCode != "turn"
    StrCpy $failure "${TEXT_PATCH_NO_BASE}"
    StrCpy $outcomeReason "patch-base"
    Abort
  ${EndIf}
!else
  Call roadGo ; the engine's reuse: what it does not find is written below
  ${If} $roadCode != "turn"
    Call takeEngineReason
    Abort
  ${EndIf}
  !insertmacro PAYLOAD_FILES
!endif
  WriteUninstaller "${WORK}\new\uninstall.exe"
  SetOutPath "$PLUGINSDIR"
FunctionEnd

; Every file of the new version is there, whole (size and SHA-256), and on the disk; the uninstaller
; joins the manifest.
Function checkNewVersion
  StrCpy $failure "${TEXT_NOT_WRITTEN}"
  StrCpy $outcomeReason "not-written"
  Call roadGo ; the engine's seal, with the uninstaller
  ${If} $roadCode != "turn"
    Call takeEngineReason
    Abort
  ${EndIf}
FunctionEnd

Function closeOldVersion
  StrCpy $failure "${TEXT_BUSY}"
  StrCpy $outcomeReason "busy"
  !insertmacro STEP "${TEXT_STEP_CLOSING}"
  Delete "$PLUGINSDIR\closed.txt"
  ; The engine takes the host's lock for this program, asks a running host to close and waits until
  ; nothing runs from the folder and every file can move.
  Call roadGo
  Call takeHostClose
  ${If} $roadCode != "turn"
    Call takeEngineReason
    Abort
  ${EndIf}
FunctionEnd

; An update that this run starts the new version of (the host's own update, a silent run, or a wizard
; that closed a running ZEVIK) commits only once that version has shown that it runs.
Function chooseTrial
  ${If} $relation != ""
    ${If} $updateMode = 1
    ${OrIf} ${Silent}
    ${OrIf} $closedHost = 1
      StrCpy $trying 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; The engine's transaction: every file of the previous version aside, the new ones in; committed (or
; left on trial), or the previous version put back whole (exit code 1), or, when even that could not
; be finished, left for the next run to finish (3).
Function swapVersions
  StrCpy $failure "${TEXT_BUSY}"
  StrCpy $outcomeReason "busy"
  !insertmacro STEP "${TEXT_STEP_REPLACING}"
  ${If} $trying = 1
    System::Call 'kernel32::SetEvent(p $roadTrial)'
  ${EndIf}
  Call roadGo
  ; On trial the engine waits for the entries and the trial's start (tryNewVersion); else it has ended.
  StrCpy $0 $roadCode
  ${If} $trying = 1
  ${AndIf} $0 == "turn"
    StrCpy $0 0
  ${ElseIf} $trying = 1
  ${AndIf} $0 == 0
    StrCpy $0 1
  ${ElseIf} $0 == "turn"
  ${OrIf} $0 == "error"
    Call roadStop
    StrCpy $0 1
  ${EndIf}
  ${If} $0 <> 0
    Call takeEngineReason
  ${EndIf}
  ${If} $0 = 3
    StrCpy $failure "${TEXT_MIXED}"
    StrCpy $outcomeReason "mixed"
  ${EndIf}
  ${If} $0 <> 0
    Abort
  ${EndIf}
FunctionEnd

Function writeShortcut
  SetOutPath "$INSTDIR" ; the shortcut's working folder
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${HOST_EXE}" "" "$INSTDIR\ZEVIK.ico" 0
  SetOutPath "$PLUGINSDIR"
FunctionEnd

Function writeRunEntry
  ${If} $wantRunEntry = 1
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${HOST_EXE}"'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}
FunctionEnd

; Written last: Apps & features lists ZEVIK only once its files are all in place.
Function writeAppsEntry
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ZEVIK.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${PAYLOAD_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallDate" "$2$1$0"
FunctionEnd

; The engine starts the new version and watches it: committed once it runs (0); otherwise the previous
; version is back and started and the engine has told the user (1, 3), or the update waits for ZEVIK's
; next start (4: the user closed ZEVIK meanwhile, or Windows ended the session). Either way the engine
; wrote the outcome, and nothing is left for this run to say.
Function tryNewVersion
  !insertmacro STEP "${TEXT_STEP_TRYING}"
  ${If} $updateMode = 1
    HideWindow ; ZEVIK is open again: the update's window has nothing to show
  ${EndIf}
  Call roadGo ; the engine's trial, to its end
  StrCpy $0 $roadCode
  ${If} $0 == "turn"
  ${OrIf} $0 == "error"
    Call roadStop
    StrCpy $0 1
  ${EndIf}
  StrCpy $hostStarted 1
  ${If} $0 <> 0
    StrCpy $failureHandled 1
    SetErrorLevel 2
    Abort
  ${EndIf}
FunctionEnd

; ---- the end of a run -------------------------------------------------------------------------------

; A silent run starts the new version itself (an update with its window has done so as its progress
; page ended); the wizard leaves it to its finish page unless this run closed a running ZEVIK.
Function .onInstSuccess
  ${If} ${Silent}
    Call startInstalledHost
  ${EndIf}
FunctionEnd

; Whatever step failed, the previous version is whole: what this run wrote goes, a host it closed (or
; that closed for this update) is started again, and the user is told what is true. The wizard calls it
; as its progress page ends, a silent run when it fails.
Function handleFailure
  ${If} $failureHandled = 1
    Return
  ${EndIf}
  StrCpy $failureHandled 1
  SetOutPath "$PLUGINSDIR"
  Call roadStop ; an engine waiting for a turn of this run ends first
  !insertmacro STEP "${TEXT_STEP_FAILED}"
  ${IfNot} ${FileExists} "${WORK}\journal"
    Push "recover" ; only the new version's files, since nothing was swapped
    Call engineStep
    Pop $0
  ${EndIf}
  RMDir "$INSTDIR" ; a first installation's folder, when this run made it and nothing else is there
  Call releaseHostLock
  ${If} $failure != "${TEXT_MIXED}"
  ${AndIf} $relation != ""
    ${If} $updateMode = 1
    ${OrIf} $closedHost = 1
      Call startInstalledHost
    ${EndIf}
  ${EndIf}
  ${If} $outcomeReason == "patch-base"
    !insertmacro OUTCOME "needs-full-setup" "patch-base"
!ifdef PATCH
  ${ElseIf} $outcomeReason == "damaged"
    !insertmacro OUTCOME "needs-full-setup" "damaged"
!endif
  ${Else}
    !insertmacro OUTCOME "failed" "$outcomeReason"
  ${EndIf}
  ; A patch that does not fit the installation changed nothing, and the service fetches the full setup
  ; program: the update run has nothing to tell the user.
  ${If} $outcomeReason == "patch-base"
  ${AndIf} $updateMode = 1
    SetErrorLevel 2
    Return
  ${EndIf}
!ifdef PATCH
  ${If} $outcomeReason == "damaged"
  ${AndIf} $updateMode = 1
    SetErrorLevel 2
    Return
  ${EndIf}
!endif
  ${If} $failure == "${TEXT_MIXED}"
    StrCpy $0 "$failure"
  ${ElseIf} $relation == ""
    StrCpy $0 "$failure ${TEXT_NOTHING_INSTALLED}"
  ${ElseIf} $updateMode = 1
    ${If} $hostStarted = 1
      StrCpy $0 "${TEXT_UPDATE_FAILED} $failure ${TEXT_NOTHING_CHANGED}$\r$\n$\r$\n${TEXT_UPDATE_REOPENED}"
    ${Else}
      StrCpy $0 "${TEXT_UPDATE_FAILED} $failure ${TEXT_NOTHING_CHANGED}$\r$\n$\r$\n${TEXT_UPDATE_NOT_REOPENED}"
    ${EndIf}
  ${Else}
    StrCpy $0 "$failure ${TEXT_NOTHING_CHANGED}$\r$\n$\r$\n${TEXT_OLD_KEPT}"
  ${EndIf}
  MessageBox MB_ICONSTOP|MB_OK "$0" /SD IDOK
  SetErrorLevel 2
FunctionEnd

Function .onInstFailed
  Call handleFailure
FunctionEnd

; The end of the progress page. An update has nothing more to show: it starts the new version (or,
; after a failure, has put the old one back in service and said so) and its window goes at once.
Function endOfProgress
  ${If} ${Abort}
    Call handleFailure
  ${ElseIf} $updateMode = 1
    Call startInstalledHost
    SetErrorLevel 0
  ${EndIf}
  ${If} $updateMode = 1
    Quit
  ${EndIf}
FunctionEnd

; ---- the uninstaller --------------------------------------------------------------------------------

; The engine decides the uninstaller's start (unplan): the setup programs' lock, which it hands to this
; process, and whether this folder is the installation that the uninstaller belongs to (the one that the
; Apps & features entry names or, without an entry, one that holds an installed manifest). A copy
; elsewhere changes nothing. The answer comes through a file, in UTF-16, like the plan's.
Function un.onInit
  InitPluginsDir
  StrCpy $hostLock 0
  StrCpy $setupLock 0
  StrCpy $closedHost 0
  StrCpy $hostStarted 0
  StrCpy $entryFolder ""
  Call un.unpackEngine
  System::Call 'kernel32::GetCurrentProcessId() i .r2'
  Delete "$PLUGINSDIR\unplan.txt"
  Push 'unplan "$INSTDIR\." "$PLUGINSDIR\unplan.txt" $2'
  Call un.runEngine
  Pop $0
  StrCpy $4 "unplanned" ; the text to show
  StrCpy $5 2           ; the exit code when the run ends now; "" when it goes on
  ClearErrors
  FileOpen $0 "$PLUGINSDIR\unplan.txt" r
  ${IfNot} ${Errors}
    StrCpy $4 ""
    StrCpy $5 ""
    ${Do}
      ClearErrors
      FileReadUTF16LE $0 $1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      StrCpy $1 $1 -1 ; the line end
      !insertmacro PLAN_KEY "lock" $setupLock
      !insertmacro PLAN_KEY "folder" $INSTDIR
      !insertmacro PLAN_KEY "entry" $entryFolder
      !insertmacro PLAN_KEY "say" $4
      !insertmacro PLAN_KEY "exit" $5
    ${Loop}
    FileClose $0
  ${EndIf}
  ${If} $4 == "setup-running"
    MessageBox MB_ICONEXCLAMATION|MB_OK "${TEXT_UN_SETUP_RUNNING}" /SD IDOK
  ${ElseIf} $4 == "not-ours"
    MessageBox MB_ICONSTOP|MB_OK "${TEXT_UN_NOT_OURS}$\r$\n$\r$\n$INSTDIR" /SD IDOK
  ${ElseIf} $4 != "" ; the engine could not answer
    MessageBox MB_ICONSTOP|MB_OK "${TEXT_UN_FAILED} ${TEXT_UN_NOTHING_REMOVED}" /SD IDOK
  ${EndIf}
  ${If} $5 != ""
    SetErrorLevel $5
    Quit
  ${EndIf}
FunctionEnd

; What a failed removal leaves: the installation whole, and ZEVIK running again if it was.
Function un.failRemoval
  Exch $0
  !insertmacro STEP "${TEXT_STEP_NOT_REMOVED}"
  ${If} $closedHost = 1
    Push $0 ; the text: the start uses $0 for itself
    Call un.startInstalledHost
    Pop $0
    ${If} $hostStarted = 1
      StrCpy $0 "$0$\r$\n$\r$\n${TEXT_UN_REOPENED}"
    ${EndIf}
  ${EndIf}
  Call un.releaseHostLock
  MessageBox MB_ICONSTOP|MB_OK "$0" /SD IDOK
  Pop $0
  SetErrorLevel 2
  Abort
FunctionEnd

; The program goes: exactly the files its manifest lists, and the folders they leave empty. The
; service's data, its downloaded updates (ZEVIK-local) and the user's own files stay untouched. The
; entries go only when they point at this installation.
Section "Uninstall"
  SetDetailsPrint none
  !insertmacro STEP "${TEXT_STEP_CLOSING}"
  StrCpy $failure "${TEXT_BUSY}"
  Call un.freeInstallFolder
  Pop $0
  ${If} $0 = 0
    Push "$failure ${TEXT_UN_NOTHING_REMOVED}"
    Call un.failRemoval
  ${EndIf}
  !insertmacro STEP "${TEXT_STEP_REMOVING}"
  Push "remove"
  Call un.engineStep
  Pop $0
  ${If} $0 = 3
    Push "${TEXT_MIXED}"
    Call un.failRemoval
  ${ElseIf} $0 = 5
    Push "${TEXT_UN_DAMAGED}"
    Call un.failRemoval
  ${ElseIf} $0 <> 0
    StrCpy $failure ""
    Call un.takeEngineReason
    ${If} $failure == ""
      Push "${TEXT_UN_FAILED} ${TEXT_UN_NOTHING_REMOVED}"
    ${Else}
      Push "${TEXT_UN_FAILED} $failure ${TEXT_UN_NOTHING_REMOVED}"
    ${EndIf}
    Call un.failRemoval
  ${EndIf}
  ; The emptied folder, the Run value that names this installation and the engine's copies in ZEVIK-local
  ; go (finish-removal); the engine says whether the shortcut and the entry are this installation's. The
  ; entry goes last.
  Delete "$PLUGINSDIR\removed.txt"
  Push 'finish-removal "$INSTDIR\." "$entryFolder\." "$PLUGINSDIR\removed.txt"'
  Call un.runEngine
  Pop $0
  StrCpy $4 0
  StrCpy $5 0
  ClearErrors
  FileOpen $0 "$PLUGINSDIR\removed.txt" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileReadUTF16LE $0 $1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      StrCpy $1 $1 -1
      !insertmacro PLAN_KEY "shortcut" $4
      !insertmacro PLAN_KEY "entry" $5
    ${Loop}
    FileClose $0
  ${EndIf}
  ${If} $4 = 1
    Delete "${SHORTCUT}"
  ${EndIf}
  ${If} $5 = 1
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
  Call un.releaseHostLock
  !insertmacro STEP "${TEXT_STEP_REMOVED}"
SectionEnd
