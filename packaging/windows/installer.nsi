; The Windows installer: a per-user install without administrator rights into
; %LOCALAPPDATA%\Programs\Lumaro Server, a Start-menu entry, an optional start at log-on (the same
; Run value the setup page writes) and an uninstaller registered for the current user.
;
;   makensis -DVERSION=0.3.1 -DPROGRAM=LumaroServer.exe -DNOTICES=THIRD-PARTY-NOTICES.txt \
;     -DOUTFILE=setup.exe installer.nsi
;
; Switches, for a silent install (/S) or to preset the pages:
;   setup.exe /S [/STARTATLOGON] [/D=folder]
;   uninstall.exe /S [/REMOVESETTINGS]
; Without /STARTATLOGON an existing Run value is kept as it is; the log-on choice starts out as
; it was set before.

!ifndef VERSION | PROGRAM | NOTICES | OUTFILE
  !error "define VERSION, PROGRAM, NOTICES and OUTFILE"
!endif

Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "Lumaro Server"
!define EXE "LumaroServer.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "LumaroServer"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\LumaroServer"
; The server's hidden window; WM_CLOSE to it asks the server to stop as Ctrl+C does.
!define SERVER_WINDOW_CLASS "LumaroServerSession"
!define STOP_TIMEOUT_MS 10000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "LegalCopyright" "Lumaro"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now (opens its setup page)"
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCOMPONENTSPAGE_NODESC
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Stops every server that runs from $INSTDIR (a copy elsewhere, such as the portable one, keeps
; running): WM_CLOSE to its hidden window, then a wait for the process to end, and after
; STOP_TIMEOUT_MS a forced end. Written once for the installer (an update replaces the running
; program) and once for the uninstaller.
!macro STOP_SERVER un
Function ${un}StopServer
  Push $0 ; window
  Push $1 ; process id
  Push $2 ; process handle
  Push $3 ; the process's program
  Push $4 ; wait result
  Push $5 ; rounds left
  ; A window of a process that ended may no longer lead to the next one: the search starts over
  ; after each server stopped, a few times at most.
  StrCpy $5 5
  StrCpy $0 0
  ${Do}
    FindWindow $0 "${SERVER_WINDOW_CLASS}" "" 0 $0
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    System::Call "user32::GetWindowThreadProcessId(p r0, *i .r1)"
    ; SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION
    System::Call "kernel32::OpenProcess(i 0x00101001, i 0, i r1) p .r2"
    ${If} $2 P<> 0
      StrCpy $3 ""
      System::Call "kernel32::QueryFullProcessImageNameW(p r2, i 0, w .r3, *i ${NSIS_MAX_STRLEN})"
      ${If} $3 == "$INSTDIR\${EXE}"
        DetailPrint "Stopping ${PRODUCT} (process $1)"
        System::Call "user32::PostMessageW(p r0, i 0x0010, p 0, p 0)" ; WM_CLOSE
        System::Call "kernel32::WaitForSingleObject(p r2, i ${STOP_TIMEOUT_MS}) i .r4"
        ${If} $4 <> 0
          DetailPrint "${PRODUCT} did not stop in time; ending it"
          System::Call "kernel32::TerminateProcess(p r2, i 1)"
          System::Call "kernel32::WaitForSingleObject(p r2, i 5000)"
        ${EndIf}
        StrCpy $0 0
        IntOp $5 $5 - 1
      ${EndIf}
      System::Call "kernel32::CloseHandle(p r2)"
    ${EndIf}
  ${LoopUntil} $5 = 0
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro STOP_SERVER ""
!insertmacro STOP_SERVER "un."

Section "${PRODUCT}" SecProgram
  SectionIn RO
  Call StopServer
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  ; The licences of the program and of the libraries linked into it.
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; Started without a switch, the program opens its setup page (or the page of the one running).
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 \
    SW_SHOWNORMAL "" "Start ${PRODUCT} and open its setup page"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Lumaro"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; The same value as the setup page's "start automatically": the program's full path in double
; quotes, then -no-browser.
Section /o "Start ${PRODUCT} when I log on" SecStartAtLogOn
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}" -no-browser'
SectionEnd

Section "-StartAtLogOnOff"
  ${IfNot} ${SectionIsSelected} ${SecStartAtLogOn}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd

Function .onInit
  SetShellVarContext current
  ; The log-on choice starts out as it is now (set here before, or on the setup page).
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecStartAtLogOn}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/STARTATLOGON" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecStartAtLogOn}
  ${EndIf}
FunctionEnd

Section "un.${PRODUCT}" UnSecProgram
  SectionIn RO
  Call un.StopServer
  ; Only a Run value that starts this copy; one for a copy elsewhere is that copy's.
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${IfNot} ${Errors}
  ${AndIf} $0 == '"$INSTDIR\${EXE}" -no-browser'
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; The settings, the library cache and the log live in the user's settings folder.
Section /o "un.Remove settings, library cache and log" UnSecSettings
  RMDir /r "$APPDATA\LumaroServer"
SectionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecSettings}
  ${EndIf}
FunctionEnd
