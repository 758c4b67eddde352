#!/usr/bin/env python3
"""Writes the seed corpora of the three cloud answer fuzz targets from the packets of the codec
tests (tests/support/cloud_codec.py): enciphered streams and HTTP answers, and plain bodies behind
a selector byte. Run from the source tree's top: python3 fuzz/make_cloud_seeds.py"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import cloud_codec as cc  # noqa: E402

TASK_INFO = {'entry_result': 0, 'cloud_status': 2, 'file_size': 4096, 'values': [1, 55, 6, 2],
             'url': b'http://copy/f', 'ref_url': b'http://r/', 'cookie': b'k=v', 'gcid': b'G' * 20,
             'texts': [b'x'], 'peers': [{'peer_id': b'PEERPEERPEERPEER', 'address': b'10.0.0.7', 'tcp_port': 80}],
             '_spare': b'S' * 40}

RC_SERVER = {
    'remote_ctrl_resp': ('REMOTE_CTRL_RESP', {'active_key': b'KEY12345', 'user_id': 0, 'user_name': b''}),
    'bind_notice': ('BOX_BIND_SUCCESS_NOTICE', {'user_id': 5, 'user_name': b'bob'}),
    'task_new': ('TASK_NEW_REQ', {'url': b'http://h/f.iso', 'file_name': b'f.iso', 'directory': b'C:/',
                                  'request_no': 4}),
    'bt_task_new': ('BT_TASK_NEW_REQ', {'directory': b'C:/', 'torrent': b'd4:infod4:name1:aee',
                                        'indexes': [0, 2], 'request_no': 5}),
    'task_delete': ('TASK_DELETE_REQ', {'task_ids': [1, 2], 'request_no': 6, 'delete_files': 1}),
    'add_nimbo': ('ADD_NIMBO_RESOURCE_REQ', {'request_no': 9, 'url': b'http://c/?fid=x&n=y', 'cookie': b'k=v'}),
    'box_space': ('BOX_SPACE_REQ', {'request_no': 11, 'paths': [b'C:/a', b'D:/']}),
    'setting': ('SETTING_REQ', {'request_no': 12, 'download_limit': 500, 'upload_limit': 50,
                                'max_running_tasks': 3, 'period_end': 1440}),
    'wake_up': ('TASK_LIST_WAKE_UP', {'user_id': 7, 'jump_key': b'JK', 'vip_level': 3}),
    'portal': ('BOX_QUERY_SERVER_ADDR_RESP', {'server_address': b'127.0.0.1', 'server_port': 8000}),
}

NIMBO_SERVER = {
    'commit_new': ('commit_new_resp', {'result': 0, 'tasks': [{'server_task_id': 4, 'status_value': 1}]}),
    'commit_refused': ('commit_new_resp', {'result': 3, 'message': b'busy'}),
    'commit_bt': ('commit_bt_resp', {'result': 0, 'server_task_id': 8, 'sub_tasks': [{'a': 1}]}),
    'query': ('query_resp', {'infos': [TASK_INFO], 'result': 0, 'ids': [5],
                             'index_infos': [{'block16': b'B' * 16, 't4': b'tail'}]}),
    'bt_main': ('query_bt_main_resp', {'entries': [{'cloud_status': 1, 'progress_value': 40}], 'result': 0}),
    'bt_sub': ('query_bt_sub_resp', {'infos': [TASK_INFO, {'url': b'u'}], 'result': 0}),
}
NIMBO_SELECTOR = [140, 141, 131, 135, 154]

HSC_SERVER = {
    'query': ('query_resp', {'result': 0, 'files': [
        {'file_result': 0, 'peers': [{'peer_id': b'CDNPEER000000001', 'address': bytes([10, 0, 0, 7]) + bytes(4),
                                      'tcp_port': 8080, 'level': 3}],
         'servers': [{'text1': b's', 'text2': b'x'}]}, {'file_result': 9}]}),
    'query_refused': ('query_resp', {'result': 5}),
    'commit': ('commit_resp', {'result': 0, 'commit_value': 3, 'files': [{'text': b'f', 'entries': [{'e': b'x'}]}],
                               'last': 4}),
}


def write(target, name, data):
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as out:
        out.write(data)


def main():
    unbind = cc.encipher(cc.rc_packet('BOX_UNBIND_RESP', {'active_key': b'NEW'}, 1))
    for name, (command, values) in RC_SERVER.items():
        plain = cc.rc_packet(command, values, 3)
        write('rc_answer_fuzz', name, cc.encipher(plain) + unbind)
        write('rc_answer_fuzz', name + '_plain', bytes([cc.RC[command][0]]) + plain[cc.HEAD_SIZE:])
    write('rc_answer_fuzz', 'huge_length', struct.pack('<III', 402, 1, 0xFFFFFFF0))
    write('rc_answer_fuzz', 'portal_http', cc.http_response(cc.encipher(cc.rc_packet(
        'BOX_QUERY_SERVER_ADDR_RESP', {'server_address': b'127.0.0.1', 'server_port': 8000}, 2))))
    for name, (answer, values) in NIMBO_SERVER.items():
        plain = cc.nimbo_packet(answer, values, 9)
        write('nimbo_answer_fuzz', name, cc.http_response(cc.encipher(plain)))
        selector = NIMBO_SELECTOR.index(cc.NIMBO[answer][0])
        write('nimbo_answer_fuzz', name + '_plain', bytes([selector]) + plain[cc.HEAD_SIZE:])
    write('nimbo_answer_fuzz', 'twenty_bytes', cc.http_response(cc.build_packet(10, 1, 8192, 140, b'')))
    for name, (answer, values) in HSC_SERVER.items():
        plain = cc.hsc_packet(answer, values, 4)
        write('hsc_answer_fuzz', name, cc.http_response(cc.encipher(plain)))
        write('hsc_answer_fuzz', name + '_plain', plain if len(plain) % 16 != 12 else plain + b'\0')


if __name__ == '__main__':
    main()
