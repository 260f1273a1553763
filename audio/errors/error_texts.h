#pragma once
// Every fixed text the library reports, in one place: the Portuguese context
// phrases that open an error text (context + ": " + detail), the texts that
// stand alone, and our own two English details. Windows-free, so that the
// tool reports the very words the library uses. The tests spell the texts
// out rather than include this header, so a typo here fails them.
#include <string_view>

// Stand-alone texts.
inline constexpr std::string_view kInternalFault = "falha interna no áudio";
inline constexpr std::string_view kWorkerNotResponding = "o dispositivo de áudio não respondeu";
inline constexpr std::string_view kDefaultOutputChanged = "dispositivo padrão trocado";
// A call on a stream handle after its ka_close began.
inline constexpr std::string_view kStreamClosed = "fluxo de áudio fechado";

// Opens the detail of every failed Windows call.
inline constexpr std::string_view kWindowsErrorPrefix = "Windows returned an error: ";

// Endpoints.
inline constexpr std::string_view kEnumerateContext = "enumerar dispositivos";
inline constexpr std::string_view kListDevicesContext = "listar dispositivos";
inline constexpr std::string_view kNotFoundContext = "dispositivo não encontrado";
inline constexpr std::string_view kDefaultContext = "dispositivo padrão";
// The one failure of ka_devices that carries no context: counting the listed
// endpoints reports the Windows error text alone.

// Streams.
inline constexpr std::string_view kRemovedContext = "dispositivo removido";
inline constexpr std::string_view kOpenOutputContext = "abrir saída";
inline constexpr std::string_view kStartOutputContext = "iniciar saída";
inline constexpr std::string_view kOutputEventContext = "evento de saída";
inline constexpr std::string_view kOutputClientContext = "cliente de saída";
inline constexpr std::string_view kStartPlaybackContext = "iniciar reprodução";
inline constexpr std::string_view kOpenCaptureContext = "abrir captura";
inline constexpr std::string_view kStartCaptureContext = "iniciar captura";
inline constexpr std::string_view kCaptureEventContext = "evento de captura";
inline constexpr std::string_view kCaptureClientContext = "cliente de captura";
inline constexpr std::string_view kAppCaptureUnavailable = "captura por aplicativo indisponível";

// Sessions and ducking.
inline constexpr std::string_view kListOutputsContext = "listar saídas de áudio";
inline constexpr std::string_view kCountOutputsContext = "contar saídas";
inline constexpr std::string_view kSetVolumeContext = "ajustar volume do original";
inline constexpr std::string_view kLockStateFileContext = "bloquear arquivo de estado";
inline constexpr std::string_view kWriteStateFileContext = "gravar arquivo de volumes";
inline constexpr std::string_view kReadStateFileContext = "ler arquivo de volumes";

// Our own details, in English like Windows' own.
inline constexpr std::string_view kIllegalDirectionDetail = "Got an illegal device direction: ";
inline constexpr std::string_view kRenderToCaptureDetail = "Cant render to a capture device";
