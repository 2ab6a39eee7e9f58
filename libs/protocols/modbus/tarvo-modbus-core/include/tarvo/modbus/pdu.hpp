#pragma once
// The Modbus PDU layer: the function code and its data, without any framing.
// Pure code over bytes: no state, no locks, no I/O. Multi-byte fields are
// big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarvo/core/result.hpp"
#include "tarvo/core/variant.hpp"
#include "tarvo/modbus/data_area.hpp"

namespace tarvo::modbus {

using Bytes = std::vector<std::uint8_t>;

// The largest PDU, function code included: what every framing carries at
// most (an RTU frame of 256 bytes less its unit identifier and CRC).
inline constexpr std::size_t kMaxPduSize = 253;

// ---------------------------------------------------------------- exceptions

// A Modbus exception code; only these nine values exist.
enum class ExceptionCode : std::uint8_t {
  IllegalFunction = 1,
  IllegalDataAddress = 2,
  IllegalDataValue = 3,
  ServerDeviceFailure = 4,
  Acknowledge = 5,
  ServerDeviceBusy = 6,
  MemoryParityError = 8,
  GatewayPathUnavailable = 10,
  GatewayTargetFailedToRespond = 11,
};

// Whether the byte is one of the nine codes: 1-6, 8, 10 and 11.
constexpr bool is_exception_code(std::uint8_t value) {
  switch (value) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
    case 10:
    case 11:
      return true;
    default:
      return false;
  }
}

// Keeps the nine codes; every other byte becomes ServerDeviceFailure.
constexpr ExceptionCode exception_code_from_u8(std::uint8_t value) {
  return is_exception_code(value) ? static_cast<ExceptionCode>(value)
                                  : ExceptionCode::ServerDeviceFailure;
}

constexpr std::uint8_t exception_code_value(ExceptionCode code) {
  return static_cast<std::uint8_t>(code);
}

// "IllegalFunction" ... "GatewayTargetFailedToRespond".
std::string_view exception_code_name(ExceptionCode code);

// -------------------------------------------------------------------- errors

enum class ModbusErrorKind : std::uint8_t {
  Incomplete = 0,
  InvalidFrame = 1,
  ChecksumMismatch = 2,
  UnsupportedFunction = 3,
  InvalidRequest = 4,
  Exception = 5,
  TransactionMismatch = 6,
  UnitMismatch = 7,
};

// The failure of any Modbus-layer operation (this codec and the framing):
// one small struct per kind, each naming its kind, in tag order, so that
// kind() is the index.
struct ModbusError {
  // A kind whose only data is a static text of the program: the error
  // keeps a view of it.
  template <ModbusErrorKind K>
  struct StaticText {
    static constexpr ModbusErrorKind kind = K;
    std::string_view text;
    bool operator==(const StaticText&) const = default;
  };
  // A kind that finds in a response an id other than its request's.
  template <ModbusErrorKind K, class Id>
  struct Mismatch {
    static constexpr ModbusErrorKind kind = K;
    Id expected = 0;
    Id received = 0;
    bool operator==(const Mismatch&) const = default;
  };

  struct Incomplete {
    static constexpr ModbusErrorKind kind = ModbusErrorKind::Incomplete;
    std::size_t needed = 0;
    std::size_t got = 0;
    bool operator==(const Incomplete&) const = default;
  };
  using InvalidFrame = StaticText<ModbusErrorKind::InvalidFrame>;
  using ChecksumMismatch = core::KindOnly<ModbusErrorKind::ChecksumMismatch>;
  struct UnsupportedFunction {
    static constexpr ModbusErrorKind kind = ModbusErrorKind::UnsupportedFunction;
    std::uint8_t function_code = 0;
    bool operator==(const UnsupportedFunction&) const = default;
  };
  using InvalidRequest = StaticText<ModbusErrorKind::InvalidRequest>;
  // This kind and the two after it judge a response against its request
  // (the client direction); the codec and the framing never produce them.
  struct Exception {
    static constexpr ModbusErrorKind kind = ModbusErrorKind::Exception;
    ExceptionCode code = ExceptionCode::ServerDeviceFailure;
    bool operator==(const Exception&) const = default;
  };
  using TransactionMismatch = Mismatch<ModbusErrorKind::TransactionMismatch, std::uint16_t>;
  using UnitMismatch = Mismatch<ModbusErrorKind::UnitMismatch, std::uint8_t>;

  using Variant = std::variant<Incomplete, InvalidFrame, ChecksumMismatch, UnsupportedFunction,
                               InvalidRequest, Exception, TransactionMismatch, UnitMismatch>;

  Variant value;

  ModbusErrorKind kind() const { return static_cast<ModbusErrorKind>(value.index()); }

  static ModbusError incomplete(std::size_t needed, std::size_t got) {
    return {Incomplete{needed, got}};
  }
  // `text` must be a string literal: the error keeps a view of it.
  static ModbusError invalid_frame(std::string_view text) { return {InvalidFrame{text}}; }
  static ModbusError checksum_mismatch() { return {ChecksumMismatch{}}; }
  static ModbusError unsupported_function(std::uint8_t function_code) {
    return {UnsupportedFunction{function_code}};
  }
  // `text` must be a string literal: the error keeps a view of it.
  static ModbusError invalid_request(std::string_view text) { return {InvalidRequest{text}}; }
  static ModbusError exception_response(ExceptionCode code) { return {Exception{code}}; }
  static ModbusError transaction_mismatch(std::uint16_t expected, std::uint16_t received) {
    return {TransactionMismatch{expected, received}};
  }
  static ModbusError unit_mismatch(std::uint8_t expected, std::uint8_t received) {
    return {UnitMismatch{expected, received}};
  }

  // The kind's one message, e.g. "invalid Modbus frame: empty PDU".
  std::string message() const;

  bool operator==(const ModbusError&) const = default;
};
static_assert(core::kinds_in_index_order<ModbusError::Variant>());

// ------------------------------------------------------------------- records

struct FileRecordRequest {
  std::uint16_t file_number = 0;
  std::uint16_t record_number = 0;
  std::uint16_t record_length = 0;
  bool operator==(const FileRecordRequest&) const = default;
};

// A sub-request of WriteFileRecord, and echoed, its sub-response.
struct FileRecordWrite {
  std::uint16_t file_number = 0;
  std::uint16_t record_number = 0;
  std::vector<std::uint16_t> data;
  bool operator==(const FileRecordWrite&) const = default;
};

struct DeviceObject {
  std::uint8_t object_id = 0;
  Bytes value;
  bool operator==(const DeviceObject&) const = default;
};

// ------------------------------------------------------------------ requests

// One decoded request. The alternatives are in tag order (value.index() is
// the tag), shared with ModbusResponse; the codec's one table of function
// codes checks both orders when it is compiled.
struct ModbusRequest {
  struct ReadCoils {
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const ReadCoils&) const = default;
  };
  struct ReadDiscreteInputs {
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const ReadDiscreteInputs&) const = default;
  };
  struct ReadHoldingRegisters {
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const ReadHoldingRegisters&) const = default;
  };
  struct ReadInputRegisters {
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const ReadInputRegisters&) const = default;
  };
  struct WriteSingleCoil {
    std::uint16_t address = 0;
    bool value = false;
    bool operator==(const WriteSingleCoil&) const = default;
  };
  struct WriteSingleRegister {
    std::uint16_t address = 0;
    std::uint16_t value = 0;
    bool operator==(const WriteSingleRegister&) const = default;
  };
  struct WriteMultipleCoils {
    std::uint16_t address = 0;
    std::vector<bool> values;
    bool operator==(const WriteMultipleCoils&) const = default;
  };
  struct WriteMultipleRegisters {
    std::uint16_t address = 0;
    std::vector<std::uint16_t> values;
    bool operator==(const WriteMultipleRegisters&) const = default;
  };
  struct MaskWriteRegister {
    std::uint16_t address = 0;
    std::uint16_t and_mask = 0;
    std::uint16_t or_mask = 0;
    bool operator==(const MaskWriteRegister&) const = default;
  };
  struct ReadWriteMultipleRegisters {
    std::uint16_t read_address = 0;
    std::uint16_t read_quantity = 0;
    std::uint16_t write_address = 0;
    std::vector<std::uint16_t> values;
    bool operator==(const ReadWriteMultipleRegisters&) const = default;
  };
  struct ReadExceptionStatus {
    bool operator==(const ReadExceptionStatus&) const = default;
  };
  struct Diagnostics {
    std::uint16_t sub_function = 0;
    std::uint16_t data = 0;
    bool operator==(const Diagnostics&) const = default;
  };
  struct GetCommEventCounter {
    bool operator==(const GetCommEventCounter&) const = default;
  };
  struct GetCommEventLog {
    bool operator==(const GetCommEventLog&) const = default;
  };
  struct ReportServerId {
    bool operator==(const ReportServerId&) const = default;
  };
  struct ReadFifoQueue {
    std::uint16_t pointer_address = 0;
    bool operator==(const ReadFifoQueue&) const = default;
  };
  struct ReadDeviceIdentification {
    std::uint8_t read_code = 0;
    std::uint8_t object_id = 0;
    bool operator==(const ReadDeviceIdentification&) const = default;
  };
  struct ReadFileRecord {
    std::vector<FileRecordRequest> sub_requests;
    bool operator==(const ReadFileRecord&) const = default;
  };
  struct WriteFileRecord {
    std::vector<FileRecordWrite> sub_requests;
    bool operator==(const WriteFileRecord&) const = default;
  };

  using Variant =
      std::variant<ReadCoils, ReadDiscreteInputs, ReadHoldingRegisters, ReadInputRegisters,
                   WriteSingleCoil, WriteSingleRegister, WriteMultipleCoils, WriteMultipleRegisters,
                   MaskWriteRegister, ReadWriteMultipleRegisters, ReadExceptionStatus, Diagnostics,
                   GetCommEventCounter, GetCommEventLog, ReportServerId, ReadFifoQueue,
                   ReadDeviceIdentification, ReadFileRecord, WriteFileRecord>;

  Variant value;

  ModbusRequest() : value(ReadCoils{}) {}
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ModbusRequest>)ModbusRequest(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  std::size_t tag() const { return value.index(); }
  // The function code of the request kind (43 for ReadDeviceIdentification).
  std::uint8_t function_code() const;

  bool operator==(const ModbusRequest&) const = default;
};

// ----------------------------------------------------------------- responses

// The answer to encode. Tags 0-18 answer the request of the same tag; tag 19
// is the exception response.
struct ModbusResponse {
  struct ReadCoils {
    std::vector<bool> values;
    bool operator==(const ReadCoils&) const = default;
  };
  struct ReadDiscreteInputs {
    std::vector<bool> values;
    bool operator==(const ReadDiscreteInputs&) const = default;
  };
  struct ReadHoldingRegisters {
    std::vector<std::uint16_t> values;
    bool operator==(const ReadHoldingRegisters&) const = default;
  };
  struct ReadInputRegisters {
    std::vector<std::uint16_t> values;
    bool operator==(const ReadInputRegisters&) const = default;
  };
  struct WriteSingleCoil {
    std::uint16_t address = 0;
    bool value = false;
    bool operator==(const WriteSingleCoil&) const = default;
  };
  struct WriteSingleRegister {
    std::uint16_t address = 0;
    std::uint16_t value = 0;
    bool operator==(const WriteSingleRegister&) const = default;
  };
  struct WriteMultipleCoils {
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const WriteMultipleCoils&) const = default;
  };
  struct WriteMultipleRegisters {
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const WriteMultipleRegisters&) const = default;
  };
  struct MaskWriteRegister {
    std::uint16_t address = 0;
    std::uint16_t and_mask = 0;
    std::uint16_t or_mask = 0;
    bool operator==(const MaskWriteRegister&) const = default;
  };
  struct ReadWriteMultipleRegisters {
    std::vector<std::uint16_t> values;
    bool operator==(const ReadWriteMultipleRegisters&) const = default;
  };
  struct ReadExceptionStatus {
    std::uint8_t status = 0;
    bool operator==(const ReadExceptionStatus&) const = default;
  };
  struct Diagnostics {
    std::uint16_t sub_function = 0;
    std::uint16_t data = 0;
    bool operator==(const Diagnostics&) const = default;
  };
  struct GetCommEventCounter {
    std::uint16_t status = 0;
    std::uint16_t event_count = 0;
    bool operator==(const GetCommEventCounter&) const = default;
  };
  struct GetCommEventLog {
    std::uint16_t status = 0;
    std::uint16_t event_count = 0;
    std::uint16_t message_count = 0;
    Bytes events;
    bool operator==(const GetCommEventLog&) const = default;
  };
  struct ReportServerId {
    Bytes data;
    bool operator==(const ReportServerId&) const = default;
  };
  struct ReadFifoQueue {
    std::vector<std::uint16_t> values;
    bool operator==(const ReadFifoQueue&) const = default;
  };
  struct ReadDeviceIdentification {
    std::uint8_t read_code = 0;
    std::uint8_t conformity_level = 0;
    bool more_follows = false;
    std::uint8_t next_object_id = 0;
    std::vector<DeviceObject> objects;
    bool operator==(const ReadDeviceIdentification&) const = default;
  };
  struct ReadFileRecord {
    std::vector<std::vector<std::uint16_t>> records;
    bool operator==(const ReadFileRecord&) const = default;
  };
  struct WriteFileRecord {
    std::vector<FileRecordWrite> sub_requests;
    bool operator==(const WriteFileRecord&) const = default;
  };
  // `function_code` is the request's, without the 0x80 bit.
  struct Exception {
    std::uint8_t function_code = 0;
    ExceptionCode code = ExceptionCode::ServerDeviceFailure;
    bool operator==(const Exception&) const = default;
  };

  using Variant =
      std::variant<ReadCoils, ReadDiscreteInputs, ReadHoldingRegisters, ReadInputRegisters,
                   WriteSingleCoil, WriteSingleRegister, WriteMultipleCoils, WriteMultipleRegisters,
                   MaskWriteRegister, ReadWriteMultipleRegisters, ReadExceptionStatus, Diagnostics,
                   GetCommEventCounter, GetCommEventLog, ReportServerId, ReadFifoQueue,
                   ReadDeviceIdentification, ReadFileRecord, WriteFileRecord, Exception>;

  Variant value;

  ModbusResponse() : value(ReadCoils{}) {}
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ModbusResponse>)ModbusResponse(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  std::size_t tag() const { return value.index(); }

  bool operator==(const ModbusResponse&) const = default;
};

inline constexpr std::size_t kRequestKindCount = std::variant_size_v<ModbusRequest::Variant>;
inline constexpr std::size_t kExceptionResponseTag =
    core::alternative_index<ModbusResponse::Exception, ModbusResponse::Variant>;
static_assert(std::variant_size_v<ModbusResponse::Variant> == kRequestKindCount + 1 &&
                  kExceptionResponseTag == kRequestKindCount,
              "a response kind for each request kind, then the exception response");

// ------------------------------------------------------------------- codec

// Decodes one whole PDU, function code first. Never reads past `pdu`.
Result<ModbusRequest, ModbusError> decode_request_pdu(std::span<const std::uint8_t> pdu);

// Encodes a response; never fails. Counts that do not fit their field are
// cut to its low bits (the store and the decoder's limits keep them in range).
Bytes encode_response_pdu(const ModbusResponse& response);
// The same encoding into `out`, replacing what it held and keeping its storage.
void encode_response_pdu_into(const ModbusResponse& response, Bytes& out);

}  // namespace tarvo::modbus
