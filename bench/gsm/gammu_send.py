# Sends SMS through Gammu (python3-gammu), the tool a user would drive a GSM
# phone with instead, for the GSM benchmark's comparison.
# Usage: gammu_send.py DEVICE COUNT
# Prints the CPU seconds and wall seconds of the sends alone (after Gammu's
# own connection set-up).
import sys
import time

import gammu

device, count = sys.argv[1], int(sys.argv[2])
sm = gammu.StateMachine()
sm.SetConfig(0, {'Device': device, 'Connection': 'at', 'Model': ''})
sm.Init()
message = {'Text': 'How are you?', 'SMSC': {'Location': 1}, 'Number': '+31641600986'}
cpu, wall = time.process_time(), time.perf_counter()
for _ in range(count):
    sm.SendSMS(message)
print(time.process_time() - cpu, time.perf_counter() - wall)
sm.Terminate()
