; The Windows installer: OrvelVPN-Setup.exe. Built by scripts/package-windows with
;   makensis -DSOURCE_DIR=<runnable folder> -DVERSION_FILE=<generated version.nsh>
;            -DTASK_TOOL=<orvel-elevation-task.exe> -DICON_FILE=<icon> -DOUT_FILE=<installer>
;            [-DCOMPRESSOR=zlib] OrvelVPN.nsi
;
; It installs the runnable folder to "C:\Program Files\Orvel VPN" (the only place the client
; treats as installed, so only there it updates itself), a Start-menu shortcut, the uninstaller
; in Add/Remove Programs, and the scheduled task "OrvelVPN-<SID>" through which the client
; starts elevated without a prompt.
;
; Arguments (as the client's updater passes them):
;   /VERYSILENT         no window at all
;   /SUPPRESSMSGBOXES   every question takes its default answer
;   /NORESTART          accepted; the installer never restarts the machine
;   /ORVELAUTOUPDATE=1  an update: wait for the running client to exit, replace the files, start
;                       the new client unelevated for the user
; The new files are unpacked beside the installed folder and swapped in by two renames, so a
; failure at any step leaves the old version in place and runnable; the exit code is then not 0.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif
SetCompressor /SOLID ${COMPRESSOR}

!include "${VERSION_FILE}"
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include TextFunc.nsh

!define PRODUCT_NAME "Orvel VPN"
!define PUBLISHER "Orvel VPN"
!define EXE_NAME "OrvelVPN.exe"
!define UNINSTALLER "Uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\Orvel VPN.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvelVPN"
!define MUTEX_NAME "OrvelVPN_SingleInstance_Mutex_Global_2026"
!define TASK_PREFIX "OrvelVPN-"
; Where an update run from inside the installed folder moves itself, so the folder can be renamed:
; beside it, where only administrators may write (a copy in the user's temporary folder could be
; swapped for another program before it runs elevated).
!define RELOCATED_DIR "$PROGRAMFILES64\Orvel VPN.setup"
; How long the running client gets to exit (it exits right after starting an update).
!define CLIENT_EXIT_WAIT_MS 60000

Name "${PRODUCT_NAME}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Orvel VPN"
BrandingText "${PRODUCT_NAME} ${ORVEL_VERSION_TEXT}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${ORVEL_VERSION}"
VIFileVersion "${ORVEL_VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${ORVEL_VERSION_TEXT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${ORVEL_VERSION_TEXT}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON_FILE}"
!define MUI_UNICON "${ICON_FILE}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartClientForUser
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

LangString ClientRunning ${LANG_ENGLISH} "Orvel VPN is running. Choose Quit in its tray menu, then Retry."
LangString ClientRunning ${LANG_RUSSIAN} "Orvel VPN запущен. Выберите «Выход» в его меню в области уведомлений и нажмите «Повторить»."
LangString InstallFailed ${LANG_ENGLISH} "The files could not be installed; the installed version is unchanged."
LangString InstallFailed ${LANG_RUSSIAN} "Не удалось установить файлы; установленная версия не изменилась."
LangString NotInstalledHere ${LANG_ENGLISH} "Orvel VPN is not installed in this folder."
LangString NotInstalledHere ${LANG_RUSSIAN} "Orvel VPN не установлен в этой папке."

Var AutoUpdate
Var Quiet
Var Stage
Var Previous

; ---------------------------------------------------------------------------------------------
; Shared by the installer and the uninstaller.

; Waits until no client holds the single-instance mutex (it lives in the user's logon session,
; like this process). Stack: milliseconds to wait in; out: "1" when the client is gone, else "0".
!macro WaitForClientExit un
Function ${un}WaitForClientExit
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX_NAME}") p .r1'
    ${If} $1 == 0
      StrCpy $0 1
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
    ${If} $2 >= $0
      StrCpy $0 0
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $2 $2 + 250
  ${Loop}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The running client must be gone before files change: an update or a quiet run waits for it;
; otherwise the user is asked to quit it. Out: "1" when it is gone.
Function ${un}EnsureClientGone
  Push $0
  ${If} $AutoUpdate == 1
  ${OrIf} $Quiet == 1
    Push ${CLIENT_EXIT_WAIT_MS}
  ${Else}
    Push 0
  ${EndIf}
  Call ${un}WaitForClientExit
  Pop $0
  ${If} $0 != 1
  ${AndIf} $Quiet != 1
    ${Do}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(ClientRunning)" /SD IDCANCEL IDCANCEL done
      Push 2000
      Call ${un}WaitForClientExit
      Pop $0
    ${LoopUntil} $0 == 1
  ${EndIf}
  done:
  Exch $0
FunctionEnd
!macroend
!insertmacro WaitForClientExit ""
!insertmacro WaitForClientExit "un."

; /VERYSILENT and /SUPPRESSMSGBOXES, for both halves.
!macro ReadQuietArguments
  ${GetParameters} $R0
  StrCpy $Quiet 0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
    StrCpy $Quiet 1
  ${EndIf}
  IfSilent 0 +2
    StrCpy $Quiet 1
!macroend

; ---------------------------------------------------------------------------------------------
; The installer.

; The task the client runs to start elevated without a prompt (it never creates it): this
; user's copy of the installed executable, from its folder, without arguments, with the
; highest privileges, in the user's own logon. The helper registers it through the Task
; Scheduler and checks it as the client will. Without it the client falls back to the
; elevation prompt, so a failure here does not fail the installation.
Function RegisterElevationTask
  Push $0
  Push $1
  InitPluginsDir
  File "/oname=$PLUGINSDIR\orvel-elevation-task.exe" "${TASK_TOOL}"
  nsExec::ExecToStack '"$PLUGINSDIR\orvel-elevation-task.exe" "$INSTDIR\${EXE_NAME}"'
  Pop $0
  Pop $1
  Delete "$PLUGINSDIR\orvel-elevation-task.exe"
  ${TrimNewLines} $1 $1
  ${If} $0 == 0
    WriteRegStr HKLM "${UNINSTALL_KEY}" "ElevationTask" $1
  ${Else}
    DetailPrint "The elevation task was not registered: $1"
    DeleteRegValue HKLM "${UNINSTALL_KEY}" "ElevationTask"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Starts the installed client as the desktop's user, not elevated: the shell starts it, and the
; client relaunches itself elevated through its task.
Function StartClientForUser
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE_NAME}"'
  ${EndIf}
FunctionEnd

; Ends a failed run: the old version stays; after an update the user gets it back running.
Function Fail
  SetOutPath "$TEMP"
  RMDir /r "$Stage"
  DetailPrint "$(InstallFailed)"
  ${If} $AutoUpdate == 1
    Call StartClientForUser
  ${EndIf}
  SetErrorLevel 2
  ${If} $Quiet != 1
    MessageBox MB_OK|MB_ICONSTOP "$(InstallFailed)"
  ${EndIf}
  Quit
FunctionEnd

Function .onInit
  !insertmacro ReadQuietArguments
  StrCpy $AutoUpdate 0
  ClearErrors
  ${GetOptions} $R0 "/ORVELAUTOUPDATE=" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == 1
    StrCpy $AutoUpdate 1
  ${EndIf}
  ; Only this folder counts as installed; /D= cannot move it.
  StrCpy $INSTDIR "$PROGRAMFILES64\Orvel VPN"
  StrCpy $Stage "$PROGRAMFILES64\Orvel VPN.new"
  StrCpy $Previous "$PROGRAMFILES64\Orvel VPN.old"

  ; The updater starts this file from the .orvel-update folder inside the installed folder,
  ; which cannot be renamed while this file runs from it: hand over to a copy outside and end.
  StrLen $0 "$INSTDIR\"
  StrCpy $1 "$EXEDIR\" $0
  ${If} $1 == "$INSTDIR\"
    RMDir /r "${RELOCATED_DIR}"
    CreateDirectory "${RELOCATED_DIR}"
    ClearErrors
    CopyFiles /SILENT "$EXEPATH" "${RELOCATED_DIR}\OrvelVPN-Setup.exe"
    ${If} ${Errors}
      SetErrorLevel 2
      Quit
    ${EndIf}
    ClearErrors
    Exec '"${RELOCATED_DIR}\OrvelVPN-Setup.exe" $R0'
    ${If} ${Errors}
      SetErrorLevel 2
    ${EndIf}
    Quit
  ${EndIf}
FunctionEnd

Section "Orvel VPN" SecMain
  SectionIn RO
  ; A rename interrupted between its two steps left only the old folder: put it back first.
  ${If} ${FileExists} "$Previous\${EXE_NAME}"
    ${IfNot} ${FileExists} "$INSTDIR\${EXE_NAME}"
      RMDir /r "$INSTDIR"
      Rename "$Previous" "$INSTDIR"
    ${EndIf}
  ${EndIf}
  RMDir /r "$Previous"
  RMDir /r "$Stage"

  ; Unpack beside the installed folder; the installed version keeps running meanwhile.
  ClearErrors
  SetOutPath "$Stage"
  ${If} ${Errors}
    Call Fail
  ${EndIf}
  File /r "${SOURCE_DIR}/*"
  WriteUninstaller "$Stage\${UNINSTALLER}"
  ; Nothing may hold the folders open for the renames, this process's own directory included.
  SetOutPath "$TEMP"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$Stage\${EXE_NAME}"
  ${OrIfNot} ${FileExists} "$Stage\core\sing-box.exe"
    Call Fail
  ${EndIf}

  Call EnsureClientGone
  Pop $0
  ${If} $0 != 1
    Call Fail
  ${EndIf}

  ; Swap: the old folder aside, the new one in. The old core or the updater that started this
  ; copy may take a moment to let go of their files.
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $1 0
    ${Do}
      ClearErrors
      Rename "$INSTDIR" "$Previous"
      ${IfNot} ${Errors}
        ${Break}
      ${EndIf}
      IntOp $1 $1 + 1
      ${If} $1 >= 40
        Call Fail
      ${EndIf}
      Sleep 500
    ${Loop}
  ${EndIf}
  ClearErrors
  Rename "$Stage" "$INSTDIR"
  ${If} ${Errors}
    Rename "$Previous" "$INSTDIR"
    Call Fail
  ${EndIf}
  ; The old folder also held the downloaded update (.orvel-update).
  RMDir /r "$Previous"

  SetShellVarContext all
  ; The shortcut starts the client in its own folder.
  SetOutPath "$INSTDIR"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${ORVEL_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /VERYSILENT'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  Call RegisterElevationTask

  ${If} $AutoUpdate == 1
    Call StartClientForUser
  ${EndIf}
  ; This copy was made by the updater's hand-over; it goes with the next start of the system.
  StrLen $0 "${RELOCATED_DIR}\"
  StrCpy $1 "$EXEDIR\" $0
  ${If} $1 == "${RELOCATED_DIR}\"
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "${RELOCATED_DIR}"
    SetRebootFlag false
  ${Else}
    RMDir /r "${RELOCATED_DIR}"
  ${EndIf}
SectionEnd

; ---------------------------------------------------------------------------------------------
; The uninstaller.

Function un.onInit
  !insertmacro ReadQuietArguments
FunctionEnd

Section "Uninstall"
  ; Only ever remove a folder that holds the product.
  ${IfNot} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ${If} $Quiet != 1
      MessageBox MB_OK|MB_ICONSTOP "$(NotInstalledHere)"
    ${EndIf}
    SetErrorLevel 2
    Quit
  ${EndIf}
  Call un.EnsureClientGone
  Pop $0
  ${If} $0 != 1
    SetErrorLevel 2
    Quit
  ${EndIf}
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "ElevationTask"
  ${If} $0 != ""
    nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Delete /TN "$0" /F'
    Pop $1
  ${EndIf}
  SetShellVarContext all
  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The client's own "start with the session" entry would point at nothing now.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "OrvelVPN"
  SetOutPath "$TEMP"
  RMDir /r "$INSTDIR"
  RMDir /r "${RELOCATED_DIR}"
SectionEnd
