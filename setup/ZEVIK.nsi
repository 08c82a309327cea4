; The ZEVIK setup program: installs ZEVIK for the current user, updates it in place when the service has
; downloaded it into the per-user updates folder, and removes it again. It never ends a running host or
; its service: it asks the host to close as Windows does and waits, because a service killed mid-write
; loses orders. The new version is written beside the old one, checked, and only then swapped in, so a
; failure at any step leaves the previous version complete.
;
; scripts/package builds it and defines: VERSION (as in the file name), FILE_VERSION (four numbers),
; PAYLOAD (the laid-out install folder), HELPER (waitfree.exe), ICON, WIZARD_BITMAP, MANIFEST (the
; payload's files with their sizes, and PAYLOAD_KB), OUT_FILE; UNINSTALLER_SIGN when signing.

!ifndef VERSION | FILE_VERSION | PAYLOAD | HELPER | ICON | WIZARD_BITMAP | MANIFEST | OUT_FILE
  !error "Build the setup program with scripts/package"
!endif

Unicode true
Target amd64-unicode          ; Windows x64 only, like the host it carries
ManifestDPIAware true
RequestExecutionLevel user    ; everything lives in the user's own folders and registry
SetCompressor /SOLID lzma
CRCCheck force                ; a damaged download never installs, not even with /NCRC
AllowSkipFiles off            ; a file that cannot be written fails the run instead of being left out
ShowInstDetails nevershow
ShowUninstDetails nevershow

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include WinVer.nsh
!include "${MANIFEST}"

!define PRODUCT "ZEVIK"
!define PUBLISHER "ZEVIK"
!define HOST_EXE "ZEVIK.exe"
!define HOST_CLASS "ZEVIKDesktopHost"      ; the host's hidden window, which takes WM_CLOSE
!define HOST_LOCK "Local\ZEVIK.Desktop"    ; while it exists, a start of ZEVIK.exe runs nothing
!define SETUP_LOCK "Local\ZEVIK.Setup"     ; one setup program at a time
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZEVIK"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SHORTCUT "$SMPROGRAMS\ZEVIK.lnk"
!define UPDATES_DIR "$LOCALAPPDATA\ZEVIK-local\updates"  ; where the service puts downloaded updates
!define WORK "$INSTDIR\.setup"             ; new\ the version being written, old\ the one swapped out
!define FREE_MS 60000                      ; how long a running host is given to close
!define SYNCHRONIZE 0x00100000
!define /math NEEDED_MB ${PAYLOAD_KB} / 1024   ; the new version is written while the old one stays
!define /redef /math NEEDED_MB ${NEEDED_MB} + 64

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\ZEVIK"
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

Var updateMode     ; 1 when started from the updates folder: no pages, only the progress window
Var installedBefore ; 1 when an installation was found (its folder is $INSTDIR)
Var wantRunEntry   ; 1 when ZEVIK is to start with Windows
Var hostLock       ; our handle of the host's lock while files change; 0 when not held
Var setupLock      ; our handle of the setup programs' lock
Var closedHost     ; 1 once a running host was asked to close
Var failure        ; what the user is told if the current step fails
Var swapFailed     ; 1 when an item could not be moved during the swap
Var failureHandled ; 1 once the user was told of a failure and the old version put back in service

; ---- texts ------------------------------------------------------------------------------------------

!define TEXT_OLD_WINDOWS "ZEVIK bu Windows sürümünde çalışamaz: Windows 8.1 ya da daha yeni bir sürüm gerekir. Hiçbir şey kurulmadı."
!define TEXT_SETUP_RUNNING "ZEVIK kurulumu zaten çalışıyor. Önce onun bitmesini bekleyin."
!define TEXT_FOLDER_TAKEN "Seçilen klasör boş değil ve bir ZEVIK kurulumu da değil. ZEVIK için boş ya da yeni bir klasör seçin."
!define TEXT_NO_SPACE "Diskte yeterli boş alan yok. Hiçbir şey değiştirilmedi."
!define TEXT_NOT_WRITTEN "ZEVIK'in yeni sürümü diske yazılamadı. Hiçbir şey değiştirilmedi."
!define TEXT_BUSY "ZEVIK'in dosyaları bir dakika içinde serbest kalmadı; ZEVIK hâlâ kapanıyor ya da başka bir program bu dosyaları kullanıyor."
!define TEXT_NOT_FREED "${TEXT_BUSY} Hiçbir şey değiştirilmedi."
!define TEXT_OLD_KEPT "Yüklü ZEVIK sürümü olduğu gibi duruyor ve açılabilir."
!define TEXT_UPDATE_FAILED "ZEVIK güncellenemedi."
!define TEXT_UPDATE_REOPENED "Yüklü sürüm yeniden açıldı; sipariş almaya devam edebilirsiniz."
!define TEXT_UPDATING_TITLE "ZEVIK güncelleniyor"
!define TEXT_UPDATING_INFO "Yeni sürüm kuruluyor; ZEVIK birazdan kendiliğinden açılacak."
!define TEXT_STEP_WRITING "Yeni sürüm yazılıyor…"
!define TEXT_STEP_CLOSING "ZEVIK kapatılıyor; açık siparişlerin kaydedilmesi bekleniyor…"
!define TEXT_STEP_REPLACING "Yeni sürüm yerleştiriliyor…"
!define TEXT_STEP_REMOVING "ZEVIK'in dosyaları kaldırılıyor…"
!define TEXT_UN_NOT_FREED "${TEXT_BUSY} Hiçbir şey kaldırılmadı."
!define TEXT_UN_LEFT "ZEVIK'in bazı dosyaları silinemedi. Bilgisayarı yeniden başlattıktan sonra kaldırmayı tekrar deneyin."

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
!define MUI_WELCOMEPAGE_TEXT "Bu sihirbaz ZEVIK ${VERSION} sürümünü bu bilgisayara, yalnızca sizin Windows hesabınız için kurar; yönetici izni gerekmez.$\r$\n$\r$\nZEVIK şu anda çalışıyorsa kurulum onu önce düzgünce kapatır; alınmış siparişler kaybolmaz.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME

!define MUI_PAGE_CUSTOMFUNCTION_PRE skipFolderWhenKnown
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE checkChosenFolder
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
!define MUI_FINISHPAGE_RUN_FUNCTION startInstalledHost
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "ZEVIK'i Windows açılınca başlat"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION keepRunChoice
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_HEADER_TEXT "ZEVIK'i kaldır"
!define MUI_PAGE_HEADER_SUBTEXT "ZEVIK bu bilgisayardan kaldırılacak."
!define MUI_UNCONFIRMPAGE_TEXT_TOP "ZEVIK programı aşağıdaki klasörden kaldırılacak. Siparişleriniz ve ZEVIK'in verileri silinmez. ZEVIK çalışıyorsa önce düzgünce kapatılır. Kaldırmak için Kaldır düğmesine basın."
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

; ---- steps shared by the setup program and the uninstaller ------------------------------------------

; Takes the host's lock, so that a start of ZEVIK.exe while files change runs neither the old version
; nor a half-written one (it finds the lock taken and no window to hand over to, and ends).
!macro HOLD_HOST_LOCK UN
Function ${UN}holdHostLock
  ${If} $hostLock == 0
    System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${HOST_LOCK}") p .s'
    Pop $hostLock
    ${If} $hostLock == ""
      StrCpy $hostLock 0
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${UN}releaseHostLock
  ${If} $hostLock != 0
    System::Call 'kernel32::CloseHandle(p $hostLock)'
    StrCpy $hostLock 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro HOLD_HOST_LOCK ""
!insertmacro HOLD_HOST_LOCK "un."

; Asks a running host to close the way Windows does: it sends its service the shutdown command and waits
; for it under its own deadline. Then waits until nothing runs from the install folder and every file
; there can be replaced. Nothing is ever ended by force. Returns 1 on the stack when the folder is free.
!macro FREE_INSTALL_FOLDER UN
Function ${UN}freeInstallFolder
  Call ${UN}holdHostLock
  FindWindow $0 "${HOST_CLASS}"
  ${If} $0 <> 0
    System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)'
    StrCpy $closedHost 1
  ${EndIf}
  SetOutPath "$PLUGINSDIR" ; our own working directory must not hold a folder that is to move
  File "/oname=$PLUGINSDIR\waitfree.exe" "${HELPER}"
  ExecWait '"$PLUGINSDIR\waitfree.exe" "$INSTDIR" ${FREE_MS}' $0
  ${If} $0 == 0
    Push 1
  ${Else}
    Push 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro FREE_INSTALL_FOLDER ""
!insertmacro FREE_INSTALL_FOLDER "un."

; One setup program at a time, the uninstaller among them: a second one would write into (or remove)
; the same folder, so it tells the user and ends.
!macro HOLD_SETUP_LOCK UN
Function ${UN}holdSetupLock
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${SETUP_LOCK}") p .r0 ?e'
  Pop $1
  StrCpy $setupLock $0
  ${If} $1 = 183 ; ERROR_ALREADY_EXISTS
    !if "${UN}" == ""
      ${If} $updateMode = 1
        Call reopenInstalledHost ; the host ended for this update: the shop keeps taking orders
      ${EndIf}
    !endif
    MessageBox MB_ICONEXCLAMATION|MB_OK "${TEXT_SETUP_RUNNING}" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd
!macroend
!insertmacro HOLD_SETUP_LOCK ""
!insertmacro HOLD_SETUP_LOCK "un."

; ---- the items of an installation --------------------------------------------------------------------

; The top-level items of an installation, in the order they are swapped.
!macro forEachItem DO
  !insertmacro ${DO} "app"
  !insertmacro ${DO} "runtime"
  !insertmacro ${DO} "ZEVIK.ico"
  !insertmacro ${DO} "uninstall.exe"
  !insertmacro ${DO} "ZEVIK.exe"
!macroend

!macro expectFile NAME SIZE
  StrCpy $0 ""
  FileOpen $0 "${WORK}\new\${NAME}" r
  ${If} $0 == ""
    Abort
  ${EndIf}
  FileSeek $0 0 END $1
  FileClose $0
  ${If} $1 != ${SIZE}
    Abort
  ${EndIf}
!macroend


!macro swapItem NAME
  ${If} $swapFailed = 0
    ClearErrors
    ${If} ${FileExists} "$INSTDIR\${NAME}"
      Rename "$INSTDIR\${NAME}" "${WORK}\old\${NAME}"
    ${EndIf}
    ${IfNot} ${Errors}
      Rename "${WORK}\new\${NAME}" "$INSTDIR\${NAME}"
    ${EndIf}
    ${If} ${Errors}
      StrCpy $swapFailed 1
    ${EndIf}
  ${EndIf}
!macroend

; Undoes swapItem within this run: the new item back into new\ for the next try, the old one home.
!macro returnItem NAME
  ${If} ${FileExists} "${WORK}\old\${NAME}"
    ${If} ${FileExists} "$INSTDIR\${NAME}"
      Rename "$INSTDIR\${NAME}" "${WORK}\new\${NAME}"
    ${EndIf}
    Rename "${WORK}\old\${NAME}" "$INSTDIR\${NAME}"
  ${ElseIfNot} ${FileExists} "${WORK}\new\${NAME}"
    ; A first installation has no old item: the new one goes back for the next try.
    Rename "$INSTDIR\${NAME}" "${WORK}\new\${NAME}"
  ${EndIf}
!macroend

; Undoes a swap that an earlier run began and never finished: the old item comes home.
!macro putBackItem NAME
  ${If} ${FileExists} "${WORK}\old\${NAME}"
    ${If} ${FileExists} "$INSTDIR\${NAME}"
      RMDir /r "$INSTDIR\${NAME}"
      Delete "$INSTDIR\${NAME}"
    ${EndIf}
    Rename "${WORK}\old\${NAME}" "$INSTDIR\${NAME}"
  ${EndIf}
!macroend

!macro removeItem NAME
  RMDir /r "$INSTDIR\${NAME}"
  Delete "$INSTDIR\${NAME}"
!macroend

; ---- start and choices ------------------------------------------------------------------------------

Function .onInit
  Call checkWindows
  InitPluginsDir
  StrCpy $failureHandled 0
  StrCpy $hostLock 0
  StrCpy $closedHost 0
  StrCpy $updateMode 0
  ; Started from the per-user updates folder: the host has just ended to let this update run.
  ${If} $EXEDIR == "${UPDATES_DIR}"
    StrCpy $updateMode 1
  ${EndIf}
  Call holdSetupLock
  Call findInstallation
  Call chooseRunEntry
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

; The folder comes from the installation's own entry, else the default one (InstallDirRegKey).
Function findInstallation
  StrCpy $installedBefore 0
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$INSTDIR\${HOST_EXE}"
    StrCpy $installedBefore 1
  ${EndIf}
FunctionEnd

; A first installation starts with Windows unless the user says otherwise; a later one keeps the
; user's choice as the Run entry shows it.
Function chooseRunEntry
  StrCpy $wantRunEntry 1
  ${If} $installedBefore = 1
    ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
    ${If} $0 == ""
      StrCpy $wantRunEntry 0
    ${EndIf}
  ${EndIf}
FunctionEnd

Function skipInUpdateMode
  ${If} $updateMode = 1
    Abort
  ${EndIf}
FunctionEnd

; An existing installation is updated where it is; the folder is asked for only the first time.
Function skipFolderWhenKnown
  ${If} $updateMode = 1
  ${OrIf} $installedBefore = 1
    Abort
  ${EndIf}
FunctionEnd

; Everything in the folder may be replaced or removed later, so it must be empty or ZEVIK's own.
Function checkChosenFolder
  Call folderIsOurs
  Pop $0
  ${If} $0 = 0
    MessageBox MB_ICONEXCLAMATION|MB_OK "${TEXT_FOLDER_TAKEN}" /SD IDOK
    Abort
  ${EndIf}
FunctionEnd

; Pushes 1 when $INSTDIR is missing, empty, or holds ZEVIK (or what an interrupted run left).
Function folderIsOurs
  ${If} ${FileExists} "$INSTDIR\${HOST_EXE}"
  ${OrIf} ${FileExists} "${WORK}\*.*"
  ${OrIfNot} ${FileExists} "$INSTDIR\*.*"
    Push 1
    Return
  ${EndIf}
  FindFirst $0 $1 "$INSTDIR\*.*"
  ${DoWhile} $1 != ""
    ${If} $1 != "."
    ${AndIf} $1 != ".."
      FindClose $0
      Push 0
      Return
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Push 1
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

Function showFinishChoices
  ${If} $wantRunEntry = 0
    SendMessage $mui.FinishPage.ShowReadme ${BM_SETCHECK} ${BST_UNCHECKED} 0
  ${EndIf}
FunctionEnd

; The finish page's second box decides the Run entry; the first starts ZEVIK (startInstalledHost).
Function applyFinishChoices
  SendMessage $mui.FinishPage.ShowReadme ${BM_GETCHECK} 0 0 $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $wantRunEntry 1
  ${Else}
    StrCpy $wantRunEntry 0
  ${EndIf}
  Call writeRunEntry
FunctionEnd

Function keepRunChoice ; applied already by applyFinishChoices
FunctionEnd

; ---- the installation -------------------------------------------------------------------------------

Section "ZEVIK" install
  AddSize ${PAYLOAD_KB}
  SetDetailsPrint none
  ${If} $updateMode = 1
    Call holdHostLock ; the old host has ended: from now on a start of ZEVIK.exe waits for the new version
  ${EndIf}
  Call checkInstallFolder
  Call checkFreeSpace
  Call clearInterruptedRun
  Call writeNewVersion
  Call checkNewVersion
  Call closeOldVersion
  Call swapVersions
  Call writeShortcut
  Call writeRunEntry
  Call writeAppsEntry
  Call releaseHostLock
SectionEnd

; The folder may come from the registry or the command line too: the same rule as on the folder page.
Function checkInstallFolder
  StrCpy $failure "${TEXT_FOLDER_TAKEN}"
  Call folderIsOurs
  Pop $0
  ${If} $0 = 0
    Abort
  ${EndIf}
FunctionEnd

Function checkFreeSpace
  StrCpy $failure "${TEXT_NO_SPACE}"
  ${GetRoot} "$INSTDIR" $0
  ClearErrors
  ${DriveSpace} "$0\" "/D=F /S=M" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 < ${NEEDED_MB}
    Abort
  ${EndIf}
FunctionEnd

; A run that was cut short left its work folder behind. A swap that had begun is turned back, so the
; folder holds one whole version again, then the rest goes. A host started meanwhile may run the
; version found there, so it is closed first like any other.
Function clearInterruptedRun
  StrCpy $failure "${TEXT_NOT_FREED}"
  ${If} ${FileExists} "${WORK}\old\*.*"
    Call freeInstallFolder
    Pop $0
    ${If} $0 = 0
      Abort
    ${EndIf}
    RMDir /r "${WORK}\new"
    !insertmacro forEachItem putBackItem
  ${EndIf}
  RMDir /r "${WORK}"
  ${If} ${FileExists} "${WORK}\*.*"
    Abort
  ${EndIf}
FunctionEnd

; The new version goes into the work folder while the old one still runs: a full disk or a refused
; file stops the run here, before anything of the old version was touched.
Function writeNewVersion
  StrCpy $failure "${TEXT_NOT_WRITTEN}"
  !insertmacro STEP "${TEXT_STEP_WRITING}"
  CreateDirectory "${WORK}"
  SetFileAttributes "${WORK}" HIDDEN
  SetOutPath "${WORK}\new"
  File /r "${PAYLOAD}\*.*"
  WriteUninstaller "${WORK}\new\uninstall.exe"
  SetOutPath "$PLUGINSDIR"
FunctionEnd

; Every file of the new version is there, whole.
Function checkNewVersion
  StrCpy $failure "${TEXT_NOT_WRITTEN}"
  !insertmacro MANIFEST_FILES expectFile
  ${IfNot} ${FileExists} "${WORK}\new\uninstall.exe"
    Abort
  ${EndIf}
FunctionEnd

Function closeOldVersion
  StrCpy $failure "${TEXT_NOT_FREED}"
  !insertmacro STEP "${TEXT_STEP_CLOSING}"
  Call freeInstallFolder
  Pop $0
  ${If} $0 = 0
    Abort
  ${EndIf}
FunctionEnd

; Each item of the old version moves into old\, and the new one into its place. Renames within one
; folder are quick and whole; if one fails (a file grabbed since the folder was found free), every
; item moved so far goes back and the swap is tried again a little later.
Function swapVersions
  StrCpy $failure "${TEXT_NOT_FREED}"
  !insertmacro STEP "${TEXT_STEP_REPLACING}"
  ${ForEach} $9 1 20 + 1
    CreateDirectory "${WORK}\old"
    StrCpy $swapFailed 0
    !insertmacro forEachItem swapItem
    ${If} $swapFailed = 0
      Call commitSwap
      Return
    ${EndIf}
    !insertmacro forEachItem returnItem
    RMDir "${WORK}\old" ; empty again, unless an item could not go back
    ${If} ${FileExists} "${WORK}\old\*.*"
      Abort ; left for the next run, which puts it back before anything else
    ${EndIf}
    IntOp $0 $9 * 100
    Sleep $0
  ${Next}
  Abort
FunctionEnd

; The one rename that makes the new version the installed one for good: until it is done, old\ holds
; the whole previous version, which the next run would put back. Nothing of old\ is deleted before it.
Function commitSwap
  ${ForEach} $0 1 10 + 1
    ClearErrors
    Rename "${WORK}\old" "${WORK}\done"
    ${IfNot} ${Errors}
      RMDir /r "${WORK}"
      Return
    ${EndIf}
    Sleep 200
  ${Next}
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

; ---- the end of a run -------------------------------------------------------------------------------

; A silent run starts the new version itself (an update with its window has done so as its progress
; page ended); the wizard leaves it to its finish page.
Function .onInstSuccess
  ${If} ${Silent}
    Call startInstalledHost
  ${EndIf}
FunctionEnd

; Whatever step failed, the previous version is whole: what this run wrote goes, a host it closed (or
; that closed for this update) is started again, and the user is told. The wizard calls it as its
; progress page ends, a silent run when it fails.
Function handleFailure
  ${If} $failureHandled = 1
    Return
  ${EndIf}
  StrCpy $failureHandled 1
  SetOutPath "$PLUGINSDIR"
  ${If} ${FileExists} "${WORK}\new\*.*"
  ${AndIfNot} ${FileExists} "${WORK}\old\*.*"
    RMDir /r "${WORK}"
  ${EndIf}
  Call releaseHostLock
  ${If} $updateMode = 1
  ${OrIf} $closedHost = 1
    Call reopenInstalledHost
  ${EndIf}
  ${If} $updateMode = 1
    MessageBox MB_ICONSTOP|MB_OK "${TEXT_UPDATE_FAILED} $failure$\r$\n$\r$\n${TEXT_UPDATE_REOPENED}" /SD IDOK
  ${Else}
    MessageBox MB_ICONSTOP|MB_OK "$failure$\r$\n$\r$\n${TEXT_OLD_KEPT}" /SD IDOK
  ${EndIf}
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

Function reopenInstalledHost
  ${If} ${FileExists} "$INSTDIR\${HOST_EXE}"
    Call startInstalledHost
  ${EndIf}
FunctionEnd

; The host must come up as a first instance: it is started once no one holds its lock any more (the
; host that closed for this run may still be ending), or after the same bound as the close itself.
Function startInstalledHost
  Call releaseHostLock
  ${ForEach} $0 1 600 + 1
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${HOST_LOCK}") p .r1'
    ${If} $1 == 0
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
    Sleep 100
  ${Next}
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${HOST_EXE}"'
  SetOutPath "$PLUGINSDIR"
FunctionEnd

; ---- the uninstaller --------------------------------------------------------------------------------

Function un.onInit
  InitPluginsDir
  StrCpy $hostLock 0
  StrCpy $closedHost 0
  Call un.holdSetupLock
FunctionEnd

; The program goes; the service's data and its downloaded updates (ZEVIK-local) stay untouched.
Section "Uninstall"
  SetDetailsPrint none
  !insertmacro STEP "${TEXT_STEP_CLOSING}"
  Call un.freeInstallFolder
  Pop $0
  ${If} $0 = 0
    Call un.releaseHostLock
    MessageBox MB_ICONSTOP|MB_OK "${TEXT_UN_NOT_FREED}" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  !insertmacro STEP "${TEXT_STEP_REMOVING}"
  !insertmacro forEachItem removeItem
  RMDir /r "${WORK}"
  RMDir "$INSTDIR" ; only when nothing else is left in it
  Delete "${SHORTCUT}"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  Call un.releaseHostLock
  ${If} ${FileExists} "$INSTDIR\${HOST_EXE}"
    MessageBox MB_ICONSTOP|MB_OK "${TEXT_UN_LEFT}" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

