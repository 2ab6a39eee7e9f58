"""pymodbus against our servers, all nineteen functions.

usage: pymodbus_peer.py SERVE_EXE tcp|rtu|ascii
"""

import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.diag_message import ReturnQueryDataRequest
from pymodbus.file_message import (FileRecord, ReadFifoQueueRequest, ReadFileRecordRequest,
                                   WriteFileRecordRequest)
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.other_message import (GetCommEventCounterRequest, GetCommEventLogRequest,
                                    ReadExceptionStatusRequest, ReportSlaveIdRequest)

from peer_common import check, fail, pty_pair, serve

UNIT = 1


def ok(response, what):
    if response is None or response.isError():
        fail(f"{what}: {response}")
    return response


def exercise(client):
    check(client.connect(), "connect")
    # 5, 1: one coil written and read back.
    ok(client.write_coil(3, True, slave=UNIT), "write coil")
    coils = ok(client.read_coils(0, 8, slave=UNIT), "read coils").bits
    check(coils[:8] == [False, False, False, True, False, False, False, False], f"coils {coils}")
    # 15, 2
    ok(client.write_coils(10, [True, False, True], slave=UNIT), "write coils")
    coils = ok(client.read_coils(10, 3, slave=UNIT), "read coils").bits
    check(coils[:3] == [True, False, True], f"coils {coils}")
    inputs = ok(client.read_discrete_inputs(0, 5, slave=UNIT), "read discrete inputs").bits
    check(inputs[:5] == [False] * 5, f"inputs {inputs}")
    # 6, 16, 3, 4
    ok(client.write_register(1, 0xBEEF, slave=UNIT), "write register")
    ok(client.write_registers(2, [1, 2, 3], slave=UNIT), "write registers")
    regs = ok(client.read_holding_registers(0, 5, slave=UNIT), "read holding").registers
    check(regs == [0, 0xBEEF, 1, 2, 3], f"holding {regs}")
    regs = ok(client.read_holding_registers(0, 125, slave=UNIT), "read 125 holding").registers
    check(len(regs) == 125, "125 registers")
    regs = ok(client.read_input_registers(0, 2, slave=UNIT), "read input").registers
    check(regs == [0, 0], f"input {regs}")
    # 22: (0x0012 AND 0xF2F2) OR (0x0025 AND NOT 0xF2F2) = 0x0017
    ok(client.write_register(7, 0x0012, slave=UNIT), "write register")
    ok(client.mask_write_register(address=7, and_mask=0xF2F2, or_mask=0x0025, unit=UNIT), "mask write")
    check(ok(client.read_holding_registers(7, 1, slave=UNIT), "read").registers == [0x0017], "mask result")
    # 23: the write happens before the read.
    rw = ok(client.readwrite_registers(read_address=20, read_count=2, write_address=20,
                                       write_registers=[7, 8], unit=UNIT), "read/write")
    check(rw.registers == [7, 8], f"read/write {rw.registers}")
    # 7
    status = ok(client.execute(ReadExceptionStatusRequest(unit=UNIT)), "exception status")
    check(status.status == 0, f"status {status.status}")
    # 8: return query data echoes.
    echo = ok(client.execute(ReturnQueryDataRequest(0x1234, unit=UNIT)), "diagnostics")
    check(list(echo.message) == [0x1234], f"diagnostics {echo.message}")
    # 11, 12
    counter = ok(client.execute(GetCommEventCounterRequest(unit=UNIT)), "comm event counter")
    check(counter.count > 0, f"event counter {counter.count}")
    log = ok(client.execute(GetCommEventLogRequest(unit=UNIT)), "comm event log")
    check(log.event_count > 0 and log.message_count > 0, "event log counts")
    # 17
    ident = ok(client.execute(ReportSlaveIdRequest(unit=UNIT)), "report server id")
    check(b"Tarvo Quelta" in ident.identifier, f"server id {ident.identifier}")
    # 21, 20: write a record, read it back with a seeded one.
    record = FileRecord(file_number=1, record_number=2, record_data=b"\x00\x0a\x00\x0b")
    ok(client.execute(WriteFileRecordRequest(records=[record], unit=UNIT)), "write file record")
    read = ok(client.execute(ReadFileRecordRequest(
        records=[FileRecord(file_number=1, record_number=2, record_length=2),
                 FileRecord(file_number=1, record_number=0, record_length=8)], unit=UNIT)),
        "read file record")
    datas = [r.record_data for r in read.records]
    check(datas == [b"\x00\x0a\x00\x0b", bytes.fromhex("00010002000300040005000600070008")],
          f"file records {datas}")
    # 24
    fifo = ok(client.execute(ReadFifoQueueRequest(0, unit=UNIT)), "fifo")
    # pymodbus 3.0 keeps only the first (count - 4) of the values it is sent,
    # so the queue 1..8 arrives as a prefix.
    values = list(fifo.values)
    check(values and values == [1, 2, 3, 4, 5, 6, 7, 8][:len(values)], f"fifo {values}")
    # 43 / 14
    info = ok(client.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=UNIT)),
              "device identification")
    check(info.information.get(0) == b"Tarvo" and info.information.get(1) == b"Quelta",
          f"identification {info.information}")
    # A refusal comes back as an exception response.
    refused = client.read_holding_registers(9999, 2, slave=UNIT)
    check(refused.isError() and getattr(refused, "exception_code", None) == 2, f"refusal {refused}")
    client.close()


def main():
    exe, mode = sys.argv[1], sys.argv[2]
    if mode == "tcp":
        with serve(exe, "tcp", str(UNIT)) as port:
            exercise(ModbusTcpClient("127.0.0.1", port=port, timeout=3, retries=1))
        return
    framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
    with pty_pair() as (ours, theirs):
        with serve(exe, mode, ours, str(UNIT)):
            exercise(ModbusSerialClient(theirs, framer=framer, baudrate=9600, timeout=2, retries=1))


if __name__ == "__main__":
    main()
